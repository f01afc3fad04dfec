// The gateway's series on the page: one chart each (Chart.js, served by the
// gateway from Debian's libjs-chart.js), live from the page's WebSocket, its
// time axis in local time, a range zoomed by dragging across it and back to
// live, the statistics of what is shown beside it, a CSV download. What the
// page keeps is bounded: POINTS_MAX points a series.
"use strict";

const POINTS_MAX = 90000; // a day at one reading a second, and some
const DESSIN_MS = 250; // at most four redraws a second
const releves = new Map(); // by name

function heureLocale(ms, avecDate) {
  const d = new Date(ms);
  return avecDate ? d.toLocaleString("fr-FR") : d.toLocaleTimeString("fr-FR");
}

function nombreLisible(v) {
  if (v === null || v === undefined || !Number.isFinite(v))
    return "—";
  return Number(v.toPrecision(7)).toLocaleString("fr-FR", { maximumSignificantDigits: 7 });
}

function element(type, texte, classe) {
  const e = document.createElement(type);
  if (texte !== undefined)
    e.textContent = texte;
  if (classe)
    e.className = classe;
  return e;
}

// Count, min, max, mean and sample standard deviation of the points from
// min to max (all when no range), in one pass (Welford).
function statistiques(points, min, max) {
  let n = 0, moyenne = 0, m2 = 0, bas = Infinity, haut = -Infinity;
  for (const p of points) {
    if ((min !== undefined && p.x < min) || (max !== undefined && p.x > max) || p.y === null)
      continue;
    n += 1;
    const ecart = p.y - moyenne;
    moyenne += ecart / n;
    m2 += ecart * (p.y - moyenne);
    bas = Math.min(bas, p.y);
    haut = Math.max(haut, p.y);
  }
  return {
    nombre: n, min: n ? bas : null, max: n ? haut : null, moyenne: n ? moyenne : null,
    ecartType: n > 1 ? Math.sqrt(m2 / (n - 1)) : null,
  };
}

function lienCsv(r) {
  let url = "/releves/" + encodeURIComponent(r.nom) + ".csv";
  if (r.vue)
    url += "?depuis=" + encodeURIComponent(new Date(r.vue.min).toISOString()) +
      "&jusqua=" + encodeURIComponent(new Date(r.vue.max).toISOString());
  r.csv.href = url;
}

function montrerReglages(r, s) {
  r.reglages.textContent = "Instrument " + s.adresse + " — « " + s.question + " » toutes les " +
    (s.periode_ms >= 1000 ? s.periode_ms / 1000 + " s" : s.periode_ms + " ms") +
    (s.active ? "" : " — arrêté") + (s.identite ? " — " + s.identite : "");
  r.periode = s.periode_ms;
}

function dessiner(r) {
  r.sale = false;
  const s = r.vue ? statistiques(r.points, r.vue.min, r.vue.max) : statistiques(r.points);
  for (const [cle, v] of Object.entries(s))
    r.stats[cle].textContent = cle === "nombre" ? String(v) : nombreLisible(v);
  r.section.dataset.points = String(r.points.length);
  r.section.dataset.zoom = r.vue ? "oui" : "non";
  r.retour.disabled = !r.vue;
  if (r.chart) {
    r.chart.options.scales.x.min = r.vue ? r.vue.min : undefined;
    r.chart.options.scales.x.max = r.vue ? r.vue.max : undefined;
    r.chart.update("none");
  }
}

function ajouterPoint(r, t, v) {
  r.points.push({ x: t, y: v === undefined ? null : v });
  // Dropped by a tenth at a time: the array never grows past its bound.
  if (r.points.length > POINTS_MAX)
    r.points.splice(0, r.points.length - POINTS_MAX + POINTS_MAX / 10);
  r.sale = true;
}

// Dragging across the chart zooms on that range; a click without moving
// does nothing.
function permettreZoom(r, canvas, zone) {
  let debut = null;
  const x = (e) => e.clientX - canvas.getBoundingClientRect().left;
  canvas.addEventListener("pointerdown", (e) => {
    debut = x(e);
    zone.hidden = false;
    zone.style.left = debut + "px";
    zone.style.width = "0px";
  });
  canvas.addEventListener("pointermove", (e) => {
    if (debut === null)
      return;
    const fin = x(e);
    zone.style.left = Math.min(debut, fin) + "px";
    zone.style.width = Math.abs(fin - debut) + "px";
  });
  const finir = (e) => {
    if (debut === null)
      return;
    const fin = x(e);
    zone.hidden = true;
    if (Math.abs(fin - debut) > 5 && r.chart) {
      const echelle = r.chart.scales.x;
      const a = echelle.getValueForPixel(Math.min(debut, fin));
      const b = echelle.getValueForPixel(Math.max(debut, fin));
      r.vue = { min: a, max: b };
      lienCsv(r);
      dessiner(r);
    }
    debut = null;
  };
  canvas.addEventListener("pointerup", finir);
  canvas.addEventListener("pointerleave", finir);
}

function creerGraphique(r, canvas) {
  if (typeof Chart === "undefined")
    return null;
  return new Chart(canvas, {
    type: "line",
    data: { datasets: [{ label: r.nom, data: r.points, borderColor: "#1565c0", borderWidth: 1.5,
      pointRadius: 0, spanGaps: false }] },
    options: {
      animation: false, parsing: false, normalized: true, responsive: true,
      maintainAspectRatio: false, indexAxis: "x",
      interaction: { mode: "nearest", axis: "x", intersect: false },
      plugins: {
        legend: { display: false },
        decimation: { enabled: true, algorithm: "min-max" },
        tooltip: { callbacks: { title: (items) => items.length ? heureLocale(items[0].parsed.x, true) : "" } },
      },
      scales: {
        x: { type: "linear", ticks: { maxRotation: 0, autoSkipPadding: 16,
          callback: (v) => heureLocale(v, false) } },
        y: { type: "linear", ticks: { callback: (v) => nombreLisible(v) } },
      },
    },
  });
}

async function agirSurReleve(r, action, champs, libelle) {
  r.etat.textContent = libelle + "…";
  const reponse = await demander(action, Object.assign({ nom: r.nom }, champs));
  r.etat.textContent = reponse.ok ? libelle + " : fait" : "Échec : " + reponse.erreur;
  if (reponse.ok && reponse.releve)
    montrerReglages(r, reponse.releve);
}

function creerCommandes(r, s) {
  const p = element("p", undefined, "commandes-releve");
  const demarrer = element("button", "Démarrer");
  const arreter = element("button", "Arrêter");
  const periode = element("input");
  const changer = element("button", "Changer la période");
  for (const b of [demarrer, arreter, changer])
    b.type = "button";
  periode.type = "text";
  periode.size = 8;
  periode.value = s.periode_ms >= 1000 ? s.periode_ms / 1000 + "s" : s.periode_ms + "ms";
  periode.setAttribute("aria-label", "Période du relevé " + r.nom + " (200ms, 1s, 5min…)");
  demarrer.addEventListener("click", () => agirSurReleve(r, "releve-demarrer", {}, "Démarrage"));
  arreter.addEventListener("click", () => agirSurReleve(r, "releve-arreter", {}, "Arrêt"));
  changer.addEventListener("click", () =>
    agirSurReleve(r, "releve-periode", { periode: periode.value }, "Période"));
  r.etat = element("span", "", "etat-releve");
  r.etat.setAttribute("role", "status");
  p.append(demarrer, " ", arreter, " ", periode, " ", changer, " ", r.etat);
  return p;
}

function creerReleve(s) {
  const r = { nom: s.nom, points: [], vue: null, sale: true, stats: {}, chart: null };
  const section = element("section", undefined, "releve");
  section.id = "releve-" + s.nom;
  section.appendChild(element("h3", s.nom));
  r.reglages = element("p", "", "reglages-releve");
  section.appendChild(r.reglages);
  const corps = element("div", undefined, "corps-releve");
  const cadre = element("div", undefined, "cadre-graphique");
  const canvas = element("canvas");
  canvas.setAttribute("role", "img");
  canvas.setAttribute("aria-label", "Graphique du relevé " + s.nom);
  const zone = element("div", undefined, "zone-zoom");
  zone.hidden = true;
  cadre.append(canvas, zone);
  const cote = element("div", undefined, "cote-releve");
  const dl = element("dl", undefined, "stats-releve");
  for (const [cle, libelle] of [["nombre", "Points"], ["min", "Min"], ["max", "Max"],
    ["moyenne", "Moyenne"], ["ecartType", "Écart type"]]) {
    dl.appendChild(element("dt", libelle));
    r.stats[cle] = element("dd", "—");
    r.stats[cle].dataset.stat = cle;
    dl.appendChild(r.stats[cle]);
  }
  r.retour = element("button", "Retour au direct");
  r.retour.type = "button";
  r.retour.addEventListener("click", () => { r.vue = null; lienCsv(r); dessiner(r); });
  r.csv = element("a", "Télécharger en CSV");
  r.csv.download = s.nom + ".csv";
  cote.append(dl, r.retour, element("br"), r.csv);
  corps.append(cadre, cote);
  section.appendChild(corps);
  section.appendChild(creerCommandes(r, s));
  if (typeof Chart === "undefined")
    cadre.replaceChildren(element("p", "Graphique indisponible : la bibliothèque Chart.js " +
      "(paquet libjs-chart.js) manque à la passerelle."));
  r.section = section;
  montrerReglages(r, s);
  lienCsv(r);
  document.getElementById("releves").appendChild(section);
  r.chart = creerGraphique(r, canvas);
  if (r.chart)
    permettreZoom(r, canvas, zone);
  return r;
}

// Called by the page for every reading the gateway sends.
function recevoirReleve(p) {
  const r = releves.get(p.nom);
  if (r && r.charge)
    ajouterPoint(r, p.t, p.v);
  else if (r)
    r.enAttente.push(p);
}

async function chargerReleves() {
  let liste;
  try {
    liste = (await (await fetch("/releves")).json()).releves;
  } catch (e) {
    return;
  }
  document.getElementById("aucun-releve").hidden = liste.length > 0;
  for (const s of liste) {
    if (releves.has(s.nom))
      continue;
    const r = creerReleve(s);
    r.enAttente = [];
    releves.set(s.nom, r);
    const points = await (await fetch("/releves/" + encodeURIComponent(s.nom) + ".json")).json();
    for (let i = 0; i < points.t.length; ++i)
      ajouterPoint(r, points.t[i], points.v[i] === null ? undefined : points.v[i]);
    const dernier = points.t.length ? points.t[points.t.length - 1] : -Infinity;
    for (const p of r.enAttente) {
      if (p.t > dernier)
        ajouterPoint(r, p.t, p.v);
    }
    r.enAttente = [];
    r.charge = true;
    dessiner(r);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  chargerReleves();
  setInterval(() => {
    if (document.hidden)
      return;
    for (const r of releves.values()) {
      if (r.sale && r.charge)
        dessiner(r);
    }
  }, DESSIN_MS);
});
