#pragma once

#include <QTranslator>

// Qt's own words in a program's --help and its errors on the command line,
// in French, so that the whole help reads in one language. Install one on
// the application before processing the command line.
class AideFrancaise : public QTranslator
{
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(const char *contexte, const char *texte, const char *desambiguation = nullptr,
                      int n = -1) const override;
};
