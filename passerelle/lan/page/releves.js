// The gateway's series on the page: one chart each (Chart.js, served by the
// gateway from Debian's libjs-chart.js), live from the page's WebSocket, its
// time axis in local time, a range zoomed by dragging across it and back to
// live, the statistics of what is shown beside it, a CSV download. What the
// page keeps is bounded: POINTS_MAX points a series, in a ring taken whole at
// the start. The chart is given a few points a pixel column of what is shown
// (first, lowest, highest, last), never the whole day.
"use strict";

const POINTS_MAX = 90000; // a day at one reading a second, and some
const DESSIN_MS = 250; // at most four redraws a second
const releves = new Map(); // by name

// A series' readings: times (ms) and values (NaN: none) in typed arrays of
// a fixed size; the oldest goes when a new one comes to a full ring.
class Anneau {
  constructor(capacite) {
    this.capacite = capacite;
    this.t = new Float64Array(capacite);
    this.v = new Float64Array(capacite);
    this.debut = 0;
    this.length = 0;
  }

  vider() {
    this.debut = 0;
    this.length = 0;
  }

  ajouter(t, v) {
    let i = this.debut;
    if (this.length < this.capacite) {
      i = (this.debut + this.length) % this.capacite;
      this.length += 1;
    } else {
      this.debut = (this.debut + 1) % this.capacite;
    }
    this.t[i] = t;
    this.v[i] = v;
  }

  indice(rang) {
    return (this.debut + rang) % this.capacite;
  }

  // The first rank whose time is above ms (at or above when `egal`); the
  // times ascend.
  rang(ms, egal) {
    let bas = 0, haut = this.length;
    while (bas < haut) {
      const milieu = (bas + haut) >> 1;
      const t = this.t[this.indice(milieu)];
      if (t < ms || (!egal && t === ms))
        bas = milieu + 1;
      else
        haut = milieu;
    }
    return bas;
  }
}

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

// The ranks of the points from min to max (all when no range): [debut, fin).
function plage(points, vue) {
  return vue ? [points.rang(vue.min, true), points.rang(vue.max, false)] : [0, points.length];
}

// Count, min, max, mean and sample standard deviation of the points of ranks
// debut to fin, in one pass (Welford).
function statistiques(points, debut, fin) {
  let n = 0, moyenne = 0, m2 = 0, bas = Infinity, haut = -Infinity;
  for (let k = debut; k < fin; ++k) {
    const y = points.v[points.indice(k)];
    if (Number.isNaN(y))
      continue;
    n += 1;
    const ecart = y - moyenne;
    moyenne += ecart / n;
    m2 += ecart * (y - moyenne);
    if (y < bas)
      bas = y;
    if (y > haut)
      haut = y;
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

// What the chart draws of ranks debut to fin: every point when they are few;
// otherwise, in each pixel column, its first, lowest, highest and last
// points and its first without a value (a gap in the line), in their order.
// Plus the points just outside a zoomed range, for the line to reach its
// edges. Fills r.donnees in place.
function decimer(r, debut, fin, colonnes) {
  const points = r.points;
  const a = Math.max(0, debut - 1);
  const b = Math.min(points.length, fin + 1);
  let n = 0;
  const poser = (k) => {
    const i = points.indice(k);
    const p = r.donnees[n] || (r.donnees[n] = { x: 0, y: null });
    p.x = points.t[i];
    p.y = Number.isNaN(points.v[i]) ? null : points.v[i];
    n += 1;
  };
  if (b - a <= 4 * colonnes) {
    for (let k = a; k < b; ++k)
      poser(k);
  } else {
    const x0 = points.t[points.indice(debut)];
    const echelle = colonnes / Math.max(1, points.t[points.indice(fin - 1)] - x0);
    // A column's points in their order, without allocating anything.
    const rangs = new Float64Array(5);
    let m = 0;
    const inserer = (k) => {
      for (let j = 0; j < m; ++j) {
        if (rangs[j] === k)
          return;
      }
      let j = m;
      for (; j > 0 && rangs[j - 1] > k; --j)
        rangs[j] = rangs[j - 1];
      rangs[j] = k;
      m += 1;
    };
    let colonne = -1, premier = 0, dernier = 0, bas = 0, haut = 0, trou = -1;
    const vider = () => {
      m = 0;
      inserer(premier);
      if (bas >= 0) {
        inserer(bas);
        inserer(haut);
      }
      inserer(dernier);
      if (trou >= 0)
        inserer(trou);
      for (let j = 0; j < m; ++j)
        poser(rangs[j]);
    };
    if (a < debut)
      poser(a);
    for (let k = debut; k < fin; ++k) {
      const i = points.indice(k);
      const c = Math.min(colonnes - 1, Math.max(0, Math.floor((points.t[i] - x0) * echelle)));
      if (c !== colonne) {
        if (colonne >= 0)
          vider();
        colonne = c;
        premier = dernier = k;
        bas = haut = trou = -1;
      }
      dernier = k;
      const y = points.v[i];
      if (Number.isNaN(y)) {
        if (trou < 0)
          trou = k;
      } else {
        if (bas < 0 || y < points.v[points.indice(bas)])
          bas = k;
        if (haut < 0 || y > points.v[points.indice(haut)])
          haut = k;
      }
    }
    if (colonne >= 0)
      vider();
    if (b > fin)
      poser(b - 1);
  }
  r.donnees.length = n;
}

function colonnes(r) {
  const zone = r.chart && r.chart.chartArea;
  const largeur = zone ? zone.right - zone.left : r.canvas.clientWidth;
  return Math.max(100, Math.round(largeur || 0));
}

function dessiner(r) {
  r.sale = false;
  const [debut, fin] = plage(r.points, r.vue);
  const s = statistiques(r.points, debut, fin);
  for (const [cle, v] of Object.entries(s))
    r.stats[cle].textContent = cle === "nombre" ? String(v) : nombreLisible(v);
  r.section.dataset.points = String(r.points.length);
  r.section.dataset.zoom = r.vue ? "oui" : "non";
  r.retour.disabled = !r.vue;
  if (r.chart) {
    decimer(r, debut, fin, colonnes(r));
    r.chart.options.scales.x.min = r.vue ? r.vue.min : undefined;
    r.chart.options.scales.x.max = r.vue ? r.vue.max : undefined;
    r.chart.update("none");
  }
}

function ajouterPoint(r, t, v) {
  r.points.ajouter(t, v === undefined || v === null ? NaN : v);
  r.sale = true;
}

// The points of /releves/NOM.json ({t: [...], v: [...]}, null for no value).
function chargerPoints(r, points) {
  for (let i = 0; i < points.t.length; ++i)
    r.points.ajouter(points.t[i], points.v[i] === null ? NaN : points.v[i]);
  r.sale = true;
}

function viderReleve(r) {
  r.points.vider();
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
    data: { datasets: [{ label: r.nom, data: r.donnees, borderColor: "#1565c0", borderWidth: 1.5,
      pointRadius: 0, spanGaps: false }] },
    options: {
      animation: false, parsing: false, normalized: true, responsive: true,
      maintainAspectRatio: false, indexAxis: "x",
      interaction: { mode: "nearest", axis: "x", intersect: false },
      plugins: {
        legend: { display: false },
        decimation: { enabled: false },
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
  const r = { nom: s.nom, points: new Anneau(POINTS_MAX), donnees: [], vue: null, sale: true,
    stats: {}, chart: null };
  const section = element("section", undefined, "releve");
  section.id = "releve-" + s.nom;
  section.appendChild(element("h3", s.nom));
  r.reglages = element("p", "", "reglages-releve");
  section.appendChild(r.reglages);
  const corps = element("div", undefined, "corps-releve");
  const cadre = element("div", undefined, "cadre-graphique");
  const canvas = element("canvas");
  r.canvas = canvas;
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
    chargerPoints(r, points);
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
