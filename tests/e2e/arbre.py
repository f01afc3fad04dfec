#!/usr/bin/python3
"""Prints what a screen reader sees of testcarte: one line per accessible
object, "role|name|x,y,width,height|text" in screen coordinates."""
import pyatspi


def parcourir(objet):
    try:
        role, nom = objet.getRoleName(), objet.name
    except Exception:
        return
    try:
        e = objet.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        place = f"{e.x},{e.y},{e.width},{e.height}"
    except Exception:
        place = "-"
    try:
        texte = objet.queryText().getText(0, -1)
    except Exception:
        texte = ""
    try:
        focus = "focus" if objet.getState().contains(pyatspi.STATE_FOCUSED) else ""
    except Exception:
        focus = ""
    print(f"{role}|{nom}|{place}|{texte}|{focus}")
    for i in range(objet.childCount):
        parcourir(objet.getChildAtIndex(i))


bureau = pyatspi.Registry.getDesktop(0)
for i in range(bureau.childCount):
    application = bureau.getChildAtIndex(i)
    if application is not None and application.name == "testcarte":
        parcourir(application)
