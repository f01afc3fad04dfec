// The gateway's page: its state and its actions over one WebSocket. Every
// text from the gateway goes in by textContent, never as markup.
"use strict";

const $ = (id) => document.getElementById(id);
let prise = null;
let suivant = 1;
const attentes = new Map();
let ecriture = false;
let enBalayage = false;
// What the page keeps: history entries, and live traffic in characters.
const HISTORIQUE_MAX = 50;
const TRAFIC_MAX = 64 * 1024;
let trafic = [];
let traficTaille = 0;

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
  texte("modele", "— " + e.hote);
  texte("fabricant", e.fabricant);
  texte("modele2", e.modele);
  texte("serie", e.serie);
  texte("version", e.version);
  texte("description", e.description);
  texte("lxi", e.lxi);
  texte("hote", e.hote);
  texte("mac", e.mac);
  texte("ip", (e.ip || []).join(", ") || "aucune");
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
  liste("instruments", e.instruments, (li, i) => {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = "Instrument " + i.adresse;
    b.addEventListener("click", () => { $("c-adresse").value = i.adresse; $("c-texte").focus(); });
    li.appendChild(b);
    const idn = document.createElement("span");
    idn.textContent = i.idn ? " " + [i.fabricant, i.modele, "n° " + i.serie, i.version].join(" — ")
      : " (pas de réponse à *IDN?)";
    li.appendChild(idn);
    const visa = document.createElement("ul");
    visa.className = "copiable";
    for (const v of i.visa) {
      const l = document.createElement("li");
      l.textContent = v;
      visa.appendChild(l);
    }
    li.appendChild(visa);
    const a = document.createElement("a");
    a.href = i.identification;
    a.textContent = "Identification LXI de l'instrument " + i.adresse;
    li.appendChild(a);
  });
  const balayage = e.balayage || {};
  if (e.instruments.length === 0)
    liste("instruments", [balayage.en_cours ? "Aucun instrument trouvé pour l'instant : balayage en cours."
      : "Aucun instrument connu : scannez le bus."], (li, t) => { li.textContent = t; });
  // A scan of any origin shows its progress; the page that asked for one says when it ends.
  if (balayage.en_cours && balayage.adresse >= 0)
    texte("balayage", "balayage : adresse " + balayage.adresse + " sur 30…");
  else if (!enBalayage && $("balayage").textContent.startsWith("balayage :"))
    texte("balayage", "balayage terminé");
  ecriture = e.ecriture;
  $("lecture-seule").hidden = ecriture;
  for (const id of ["b-interroger", "b-envoyer", "b-lire", "b-octet"])
    $(id).disabled = !ecriture;
  // Greyed, not disabled, while a scan runs: the focus stays on it.
  $("b-scanner").disabled = !ecriture;
  $("b-scanner").setAttribute("aria-disabled", String(!ecriture || enBalayage));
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

// A download of bytes given in base64; its URL goes with its entry.
function telecharger(base64, nom, libelle) {
  const octets = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const url = URL.createObjectURL(new Blob([octets], { type: "application/octet-stream" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = nom;
  a.textContent = libelle;
  return a;
}

function taille(n) {
  return n.toLocaleString("fr-FR") + " octet" + (n > 1 ? "s" : "");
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
  } else if (r.octet) {
    // As the window shows it, then the bits that are set, named.
    const pre = document.createElement("pre");
    pre.className = "reponse";
    pre.textContent = r.octet.texte;
    li.appendChild(pre);
    const n = document.createElement("div");
    n.className = "bits";
    n.textContent = r.octet.bits.length ? "Bits à 1 : " + r.octet.bits.join(", ") : "Aucun bit à 1";
    li.appendChild(n);
  } else if (r.texte !== undefined) {
    const pre = document.createElement("pre");
    pre.className = "reponse";
    pre.textContent = r.replie ? r.texte + "…" : r.texte;
    li.appendChild(pre);
    const n = document.createElement("div");
    n.textContent = taille(r.octets) + (r.binaire ? " (binaire)" : "") +
      (r.replie ? ", repliée : seul le début est montré" : "");
    li.appendChild(n);
    if (r.bloc)
      li.appendChild(telecharger(r.bloc, "bloc-" + Date.now() + ".bin", "Télécharger le bloc"));
    else if (r.donnees)
      li.appendChild(telecharger(r.donnees, "reponse-" + Date.now() + ".bin", "Télécharger la réponse"));
  } else {
    const p = document.createElement("div");
    p.textContent = "Envoyé.";
    li.appendChild(p);
  }
  const h = $("historique");
  h.prepend(li);
  while (h.children.length > HISTORIQUE_MAX) {
    for (const a of h.lastElementChild.querySelectorAll("a[download]"))
      URL.revokeObjectURL(a.href);
    h.lastElementChild.remove();
  }
}

async function agir(action, libelle) {
  const champ = $("c-adresse").value.trim();
  const t = $("c-texte").value;
  const avecTexte = action === "envoyer" || action === "interroger";
  // An empty field is no address: refused here, as the window does, and
  // nothing goes (the gateway refuses it too).
  if (!/^[0-9]+$/.test(champ)) {
    historique(libelle + (avecTexte ? " : " + t : ""), {
      ok: false,
      erreur: (champ === "" ? "aucune adresse d'instrument n'est définie" :
        "l'adresse d'instrument est un entier de 0 à 30") + " ; rien n'est envoyé",
    });
    return;
  }
  const adresse = Number(champ);
  const r = await demander(action, { adresse, texte: t });
  historique(libelle + " " + adresse + (avecTexte ? " : " + t : ""), r);
}

// The pane keeps the last TRAFIC_MAX characters, in whole lines.
function ajouterTrafic(lignes, perdues) {
  if ($("c-pause").checked)
    return;
  const pre = $("trafic");
  const enBas = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  if (perdues)
    lignes = ["(" + perdues + " lignes perdues)"].concat(lignes);
  for (const l of lignes) {
    trafic.push(l);
    traficTaille += l.length + 1;
  }
  let debut = 0;
  while (traficTaille > TRAFIC_MAX && debut < trafic.length - 1)
    traficTaille -= trafic[debut++].length + 1;
  if (debut)
    trafic = trafic.slice(debut);
  pre.textContent = trafic.join("\n") + "\n";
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
    if (o.releve && typeof recevoirReleve === "function")
      recevoirReleve(o.releve);
    if (o.balayage !== undefined)
      texte("balayage", "balayage : adresse " + o.balayage + " sur 30…");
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
    if (enBalayage)
      return;
    enBalayage = true;
    $("b-scanner").setAttribute("aria-disabled", "true");
    texte("balayage", "balayage…");
    const r = await demander("scanner", {});
    texte("balayage", r.ok ? "balayage terminé" : "échec : " + r.erreur);
    enBalayage = false;
    $("b-scanner").setAttribute("aria-disabled", String(!ecriture));
  });
  $("b-srq").addEventListener("click", async () => {
    const r = await demander("srq", {});
    texte("srq", r.ok ? (r.srq ? "active (une demande de service)" : "au repos") : "échec : " + r.erreur);
  });
  $("b-effacer").addEventListener("click", () => {
    trafic = [];
    traficTaille = 0;
    $("trafic").textContent = "";
  });
  // An instrument's own page: its address is the one to act on.
  const instrument = location.pathname.match(/^\/gpib\/([0-9]+)\/?$/);
  if (instrument)
    $("c-adresse").value = instrument[1];
  connecter();
});
