/*
 * Builds the windows' fonts and registers the families that stand in for those not installed. The
 * other two fonts start from a copy of the base one and change only what differs, and so also get
 * the registration it performs first.
 */
#include "ui/polices.h"

#include <QFontInfo>
#include <QStringList>

namespace polices {

namespace {

void inserer()
{
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"),
                                QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(
        QStringLiteral("Arial Narrow"),
        {QStringLiteral("Liberation Sans Narrow"), QStringLiteral("DejaVu Sans Condensed")});
    QFont::insertSubstitutions(QStringLiteral("Arial"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
}

} // namespace

void installerSubstitutions()
{
    // A static's initialiser runs once, at the first call; the comma operator supplies the value.
    static const bool installees = (inserer(), true);
    Q_UNUSED(installees);
}

QFont base()
{
    installerSubstitutions();
    QFont police(QStringLiteral("MS Sans Serif"));
    police.setPointSize(8);
    police.setBold(false);
    police.setItalic(false);
    police.setUnderline(false);
    police.setStrikeOut(false);
    return police;
}

QFont grasse10()
{
    QFont police = base();
    police.setPointSize(10);
    police.setBold(true);
    return police;
}

QFont volet()
{
    QFont police = base();
    // Replaces the family taken from base(); italic, underline and strike-out stay off.
    police.setFamilies({QStringLiteral("Arial Narrow")});
    police.setPointSize(10);
    police.setBold(true);
    return police;
}

QString faceReelle(const QFont &police)
{
    installerSubstitutions();
    // QFontInfo describes the matched font, where QFont::family() would return the requested name.
    return QFontInfo(police).family();
}

} // namespace polices
