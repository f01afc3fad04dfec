// The gateway's page: its state and its actions over one WebSocket. Every
// text from the gateway goes in by textContent, never as markup.
"use strict";

const $ = (id) => document.getElementById(id);
let prise = null;
let suivant = 1;
const attentes = new Map();
let ecriture = false;

function texte(id, valeur) {
  $(id).textContent = valeur === undefined || valeur === null ? "" : String(valeur);
}

// Rebuilt only when it changed, so that the keyboard focus stays put.
function liste(id, elements, faire) {
  const ul = $(id);
  const cle = JSON.stringify(elements);
  if (ul.dataset.cle === cle)
    return;
  ul.dataset.cle = cle;
  ul.replaceChildren();
  for (const e of elements) {
    const li = document.createElement("li");
    faire(li, e);
    ul.appendChild(li);
  }
}

function montrerEtat(e) {
  texte("modele", "— " + e.carte.port);
  texte("fabricant", e.fabricant);
  texte("modele2", e.modele);
  texte("serie", e.serie);
  texte("version", e.version);
  texte("idn", e.idn);
  texte("port", e.carte.port + (e.carte.presente ? "" : " (absente)"));
  texte("adresse", e.carte.adresse);
  texte("delai", e.carte.delai_ms ? e.carte.delai_ms / 1000 + " s" : "inconnu");
  liste("visa", e.visa, (li, v) => { li.textContent = v; });
  $("aucun-lien").hidden = e.liens.length > 0;
  liste("liens", e.liens, (li, l) => {
    li.textContent = "lien " + l.lien + " : " + l.client + " sur " + l.nom +
      (l.verrou ? " (verrou tenu)" : "");
  });
  liste("instruments", e.instruments, (li, a) => {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = "Instrument " + a;
    b.addEventListener("click", () => { $("c-adresse").value = a; $("c-texte").focus(); });
    li.appendChild(b);
  });
  if (e.instruments.length === 0)
    liste("instruments", ["Aucun instrument connu : scannez le bus."], (li, t) => { li.textContent = t; });
  ecriture = e.ecriture;
  $("lecture-seule").hidden = ecriture;
  for (const id of ["b-scanner", "b-interroger", "b-envoyer", "b-lire", "b-octet"])
    $(id).disabled = !ecriture;
}

function demander(action, champs) {
  return new Promise((resoudre) => {
    if (!prise || prise.readyState !== WebSocket.OPEN) {
      resoudre({ ok: false, erreur: "pas de connexion à la passerelle" });
      return;
    }
    const id = suivant++;
    attentes.set(id, resoudre);
    prise.send(JSON.stringify(Object.assign({ id, action, jeton: $("c-jeton").value }, champs)));
  });
}

function telecharger(base64, nom) {
  const octets = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const url = URL.createObjectURL(new Blob([octets], { type: "application/octet-stream" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = nom;
  a.textContent = "Télécharger le bloc";
  return a;
}

function historique(libelle, r) {
  const li = document.createElement("li");
  const tete = document.createElement("div");
  tete.textContent = new Date().toLocaleTimeString("fr-FR") + " — " + libelle;
  li.appendChild(tete);
  if (!r.ok) {
    li.classList.add("erreur");
    const p = document.createElement("div");
    p.textContent = "Erreur : " + r.erreur;
    li.appendChild(p);
  } else if (r.texte !== undefined) {
    const pre = document.createElement("pre");
    pre.className = "reponse";
    pre.textContent = r.texte;
    li.appendChild(pre);
    const n = document.createElement("div");
    n.textContent = r.octets + " octet" + (r.octets > 1 ? "s" : "") + (r.binaire ? " (binaire)" : "");
    li.appendChild(n);
    if (r.bloc)
      li.appendChild(telecharger(r.bloc, "bloc-" + Date.now() + ".bin"));
  } else {
    const p = document.createElement("div");
    p.textContent = "Envoyé.";
    li.appendChild(p);
  }
  $("historique").prepend(li);
}

async function agir(action, libelle) {
  const adresse = Number($("c-adresse").value);
  const t = $("c-texte").value;
  const r = await demander(action, { adresse, texte: t });
  historique(libelle + " " + adresse + (action === "envoyer" || action === "interroger" ? " : " + t : ""), r);
}

function ajouterTrafic(lignes, perdues) {
  if ($("c-pause").checked)
    return;
  const pre = $("trafic");
  const enBas = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  let t = pre.textContent;
  if (perdues)
    t += "(" + perdues + " lignes perdues)\n";
  t += lignes.join("\n") + "\n";
  const l = t.split("\n");
  if (l.length > 1000)
    t = l.slice(l.length - 1000).join("\n");
  pre.textContent = t;
  if (enBas)
    pre.scrollTop = pre.scrollHeight;
}

function connecter() {
  prise = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/direct");
  prise.addEventListener("open", () => texte("connexion", "Connectée."));
  // The links and their locks change without the page: asked again, off the bus.
  const rafraichir = setInterval(() => {
    if (!document.hidden)
      demander("etat", {});
  }, 2000);
  prise.addEventListener("close", () => clearInterval(rafraichir));
  prise.addEventListener("close", () => {
    texte("connexion", "Déconnectée ; nouvel essai dans 2 s.");
    for (const r of attentes.values())
      r({ ok: false, erreur: "connexion perdue" });
    attentes.clear();
    setTimeout(connecter, 2000);
  });
  prise.addEventListener("message", (m) => {
    const o = JSON.parse(m.data);
    if (o.etat)
      montrerEtat(o.etat);
    if (o.trafic)
      ajouterTrafic(o.trafic, o.perdues);
    if (o.balayage !== undefined)
      texte("balayage", "adresse " + o.balayage + "…");
    if (o.id !== undefined && attentes.has(o.id)) {
      attentes.get(o.id)(o);
      attentes.delete(o.id);
    }
  });
}

document.addEventListener("DOMContentLoaded", () => {
  const fragment = new URLSearchParams(location.hash.slice(1));
  if (fragment.get("jeton")) {
    $("c-jeton").value = fragment.get("jeton");
    history.replaceState(null, "", location.pathname);
  }
  $("f-action").addEventListener("submit", (e) => { e.preventDefault(); agir("interroger", "Interroger"); });
  $("b-envoyer").addEventListener("click", () => agir("envoyer", "Envoyer"));
  $("b-lire").addEventListener("click", () => agir("lire", "Lire"));
  $("b-octet").addEventListener("click", () => agir("octet", "Octet d'état"));
  $("b-scanner").addEventListener("click", async () => {
    $("b-scanner").disabled = true;
    texte("balayage", "balayage…");
    const r = await demander("scanner", {});
    texte("balayage", r.ok ? "balayage terminé" : "échec : " + r.erreur);
    $("b-scanner").disabled = !ecriture;
  });
  $("b-srq").addEventListener("click", async () => {
    const r = await demander("srq", {});
    texte("srq", r.ok ? (r.srq ? "active (une demande de service)" : "au repos") : "échec : " + r.erreur);
  });
  $("b-effacer").addEventListener("click", () => { $("trafic").textContent = ""; });
  connecter();
});
