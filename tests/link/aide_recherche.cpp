// Runs one board search and prints the failure box's details, for the tests
// that search as another user.

#include "link/decouverte.h"
#include "link/liaison.h"
#include "link/verdict.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    EtatCarte etat;
    LiaisonSerie rs232(etat);
    QList<Verdict> verdicts;
    chercherCarte(rs232, &verdicts);
    std::printf("%s\n", details(verdicts).toUtf8().constData());
    return 0;
}
