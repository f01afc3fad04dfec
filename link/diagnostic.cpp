/*
 * Gathers what explains a serial device that cannot be used, from its node's mode and owner, the
 * user's groups and what /proc shows of other processes. On Linux, Recensement walks the open
 * files of the processes once and keeps them by device path; occupants() then joins that record
 * with /proc/locks and the UUCP lock files, which it reads afresh at each call. What cannot be
 * read, such as the descriptors of another user's process, is passed over, so an empty list means
 * that no holder was seen, not that the device is free. Elsewhere, apart from existe(), the
 * functions give neutral answers.
 */
#include "link/diagnostic.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_LINUX

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

namespace {

// Where serial programs put their UUCP lock files; the serial port library
// takes the first of these that it may write.
const QStringList k_dossiersVerrous{QStringLiteral("/var/lock"),
                                    QStringLiteral("/etc/locks"),
                                    QStringLiteral("/var/spool/locks"),
                                    QStringLiteral("/var/spool/uucp"),
                                    QStringLiteral("/tmp"),
                                    QStringLiteral("/var/tmp"),
                                    QStringLiteral("/var/lock/lockdev"),
                                    QStringLiteral("/run/lock")};

// Compared whole and case-sensitively with /proc/PID/comm, which the kernel cuts to 15 characters:
// a longer name put here would not match.
const QStringList k_accapareurs{QStringLiteral("ModemManager"), QStringLiteral("brltty")};

QByteArray lireCourt(const QByteArray &chemin)
{
    // A file that cannot be opened reads as empty, so callers treat a missing lock file and a
    // process that has just ended alike.
    QFile fichier(QString::fromLocal8Bit(chemin));
    if (!fichier.open(QIODevice::ReadOnly))
        return {};
    return fichier.read(4096);
}

// The numeric entries of a /proc directory.
template <typename F> void pourChaqueNombre(const QByteArray &dossier, F &&f)
{
    DIR *d = ::opendir(dossier.constData());
    // Expected for processes of other users and for those that end during the walk.
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        bool ok = false;
        // Entries such as "self", "." and ".." fail the conversion and are skipped.
        const qint64 n = QByteArray(e->d_name).toLongLong(&ok);
        if (ok)
            f(n);
    }
    ::closedir(d);
}

QByteArray lienDe(const QByteArray &chemin)
{
    char cible[512];
    // readlink() adds no terminating zero, so the length comes from its result; a target longer
    // than the buffer is cut.
    const ssize_t n = ::readlink(chemin.constData(), cible, sizeof cible);
    return n > 0 ? QByteArray(cible, n) : QByteArray();
}

// Filters the pids read from lock records: 0, which a failed conversion gives, this process
// itself, and a pid left in a stale lock file by a program that has ended.
bool vivant(qint64 pid)
{
    return pid > 0 && pid != ::getpid() && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// The pseudo-terminal number of /dev/pts/N, or -1.
int numeroPts(const QString &canonique)
{
    static const QString prefixe = QStringLiteral("/dev/pts/");
    if (!canonique.startsWith(prefixe))
        return -1;
    bool ok = false;
    // "/dev/pts/3" gives 3; "/dev/pts/ptmx" is not a number and gives -1.
    const int n = canonique.mid(prefixe.size()).toInt(&ok);
    return ok ? n : -1;
}

// Holders of an advisory lock on the device node, from /proc/locks:
// "1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF", device numbers in hex.
QSet<qint64> verrouilleurs(const QString &chemin)
{
    QSet<qint64> pids;
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(chemin).constData(), &st) != 0)
        return pids;
    // Builds the key as /proc/locks prints it: major and minor in hex on at least two digits, then
    // the inode in decimal. Major 0, minor 25 and inode 3 give "00:19:3". It is st_dev, the file
    // system that holds the node, not st_rdev, the device the node stands for.
    const QByteArray cle = QByteArray::number(major(st.st_dev), 16).rightJustified(2, '0') + ':' +
                           QByteArray::number(minor(st.st_dev), 16).rightJustified(2, '0') + ':' +
                           QByteArray::number(quint64(st.st_ino));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray &ligne : locks.readAll().split('\n')) {
        const QList<QByteArray> champs = ligne.simplified().split(' ');
        // A line with "->" is a process that waits for the lock and does not hold it; the arrow
        // also shifts the later fields by one. In a holder's line, field 4 is the pid and field 5
        // the key.
        if (champs.size() < 6 || champs[1] == "->" || champs[5] != cle)
            continue;
        if (const qint64 pid = champs[4].toLongLong(); vivant(pid))
            pids.insert(pid);
    }
    return pids;
}

// The pid that a UUCP lock file of the device holds, whoever wrote it: the
// file is named after the device as given and after its real node.
QSet<qint64> dansLesFichiersVerrous(const QStringList &chemins)
{
    QSet<qint64> pids;
    for (QString nom : chemins) {
        if (nom.startsWith(QStringLiteral("/dev/")))
            nom = nom.mid(5);
        // "/dev/ttyUSB0" is looked up as "LCK..ttyUSB0" and "/dev/pts/3" as "LCK..pts_3", since a
        // file name cannot hold a slash.
        nom.replace(u'/', u'_');
        for (const QString &dossier : k_dossiersVerrous) {
            const QByteArray contenu =
                lireCourt(QFile::encodeName(dossier + QStringLiteral("/LCK..") + nom));
            // The pid is often padded with spaces, hence the trim. A missing file or a first line
            // that is not a number gives 0, which vivant() refuses.
            if (const qint64 pid = contenu.split('\n').value(0).trimmed().toLongLong(); vivant(pid))
                pids.insert(pid);
        }
    }
    return pids;
}

QString texteMode(mode_t mode)
{
    QString texte;
    texte += S_ISCHR(mode) ? u'c' : S_ISBLK(mode) ? u'b' : S_ISDIR(mode) ? u'd' : u'-';
    // One turn each for owner, group and others: mode 0660 on a character device gives
    // "crw-rw----". The set-id and sticky bits are not shown.
    for (const int decalage : {6, 3, 0}) {
        texte += (mode >> decalage) & 4 ? u'r' : u'-';
        texte += (mode >> decalage) & 2 ? u'w' : u'-';
        texte += (mode >> decalage) & 1 ? u'x' : u'-';
    }
    return texte;
}

bool sessionDansLeGroupe(gid_t gid)
{
    if (::getegid() == gid)
        return true;
    // The first call only counts the supplementary groups. If the list grows before the second
    // call, that call fails and the answer is false.
    const int n = ::getgroups(0, nullptr);
    QList<gid_t> groupes(std::max(n, 0));
    if (n > 0 && ::getgroups(n, groupes.data()) == n)
        return groupes.contains(gid);
    return false;
}

// Reads the account databases: called from the user-interface thread only.
bool compteDansLeGroupe(gid_t gid)
{
    const passwd *compte = ::getpwuid(::geteuid());
    if (!compte)
        return false;
    // The primary group is tested apart because the member list of a group usually leaves out the
    // accounts that have it as primary.
    if (compte->pw_gid == gid)
        return true;
    const QByteArray nom = compte->pw_name;
    const group *g = ::getgrgid(gid);
    // gr_mem ends with a null pointer; an unknown group skips the loop.
    for (char **membre = g ? g->gr_mem : nullptr; membre && *membre; ++membre) {
        if (nom == *membre)
            return true;
    }
    return false;
}

} // namespace

bool existe(const QString &chemin)
{
    struct stat st
    {
    };
    // A dangling symlink, or a path whose directories may not be searched, counts as not existing.
    return !chemin.isEmpty() && ::stat(QFile::encodeName(chemin).constData(), &st) == 0;
}

bool estUnTerminal(const QString &chemin)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(chemin).constData(), &st) != 0)
        return true;
    if (!S_ISCHR(st.st_mode))
        return false;
    // "serial  /dev/ttyS  4  64-111  serial": the major is third from the end.
    QFile pilotes(QStringLiteral("/proc/tty/drivers"));
    if (!pilotes.open(QIODevice::ReadOnly))
        return true;
    for (const QByteArray &ligne : pilotes.readAll().split('\n')) {
        const QList<QByteArray> champs = ligne.simplified().split(' ');
        // Counting from the end keeps the index right when the front of the line holds more words.
        // Only the major is compared: /dev/ttyS0 has major 4 and matches the line above, while
        // /dev/null has major 1, which belongs to no terminal driver.
        if (champs.size() >= 5 && champs[champs.size() - 3].toUInt() == major(st.st_rdev))
            return true;
    }
    return false;
}

Acces lireAcces(const QString &chemin)
{
    Acces acces;
    const QByteArray c = QFile::encodeName(chemin);
    struct stat st
    {
    };
    // The defaults then stand: nothing refused, and no owner, group or mode.
    if (::stat(c.constData(), &st) != 0)
        return acces;
    // AT_EACCESS tests the effective ids, those that an opening would use. errno is read only
    // after a failure, and errors other than a lack of permission are not reported as a refusal.
    acces.refuse = ::faccessat(AT_FDCWD, c.constData(), R_OK | W_OK, AT_EACCESS) != 0 &&
                   (errno == EACCES || errno == EPERM);
    // An id without an account is shown as its number. The name is copied at once, since a later
    // lookup may reuse the library's storage.
    const passwd *proprietaire = ::getpwuid(st.st_uid);
    acces.proprietaire =
        proprietaire ? QString::fromLocal8Bit(proprietaire->pw_name) : QString::number(st.st_uid);
    const group *groupe = ::getgrgid(st.st_gid);
    acces.groupe = groupe ? QString::fromLocal8Bit(groupe->gr_name) : QString::number(st.st_gid);
    acces.mode = texteMode(st.st_mode);
    // Both bits are needed: mode 0640 lets the group read but not write, and gives false.
    acces.groupeAutorise = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    acces.membreSession = sessionDansLeGroupe(st.st_gid);
    // The account databases are read only when the process lacks the group.
    acces.membreCompte = acces.membreSession || compteDansLeGroupe(st.st_gid);
    return acces;
}

QString nomDuProcessus(qint64 pid)
{
    return QString::fromLocal8Bit(
        lireCourt("/proc/" + QByteArray::number(pid) + "/comm").trimmed());
}

void Recensement::recenser()
{
    // Set whatever the walk finds, so that a walk that reads nothing is not repeated.
    m_fait = true;
    const qint64 moi = ::getpid();
    pourChaqueNombre("/proc", [&](qint64 pid) {
        if (pid == moi)
            return;
        const QByteArray fd = "/proc/" + QByteArray::number(pid) + "/fd";
        pourChaqueNombre(fd, [&](qint64 n) {
            const QByteArray cible = lienDe(fd + '/' + QByteArray::number(n));
            if (!cible.startsWith("/dev/"))
                return;
            // Masters opened through the multiplexer show this same link target, so the link does
            // not tell which terminal is held. The number is on the "tty-index:" line of fdinfo,
            // read past the 10 characters of that label.
            if (cible == "/dev/ptmx" || cible == "/dev/pts/ptmx") {
                const QByteArray info = lireCourt("/proc/" + QByteArray::number(pid) + "/fdinfo/" +
                                                  QByteArray::number(n));
                const qsizetype i = info.indexOf("tty-index:");
                if (i >= 0)
                    m_maitres[info.mid(i + 10).split('\n').value(0).trimmed().toInt()].insert(pid);
                return;
            }
            // The kernel gives the resolved path, which is why occupants() looks up the canonical
            // path and not the one it was given.
            m_ouverts[QString::fromLocal8Bit(cible)].insert(pid);
        });
    });
}

QList<Occupant> Recensement::occupants(const QString &chemin)
{
    if (!m_fait)
        recenser();
    const QString canonique = QFileInfo(chemin).canonicalFilePath();
    if (canonique.isEmpty())
        return {};
    QSet<qint64> pids = m_ouverts.value(canonique);
    pids.unite(verrouilleurs(canonique));
    // Both names are tried: a program that opened the device through a symlink may have named its
    // lock file after the link.
    pids.unite(dansLesFichiersVerrous({chemin, canonique}));
    // Done after the unions, so that the master's holder goes out even when a lock also named it.
    if (const int pts = numeroPts(canonique); pts >= 0)
        pids.subtract(m_maitres.value(pts));
    QList<qint64> tries(pids.begin(), pids.end());
    // A QSet has no stable order; sorting by pid gives the same list for the same holders.
    std::sort(tries.begin(), tries.end());
    QList<Occupant> liste;
    for (const qint64 pid : tries)
        liste.append({pid, nomDuProcessus(pid)});
    return liste;
}

QList<Occupant> Recensement::accapareurs()
{
    if (m_connus)
        return *m_connus;
    QList<Occupant> liste;
    pourChaqueNombre("/proc", [&](qint64 pid) {
        const QString nom = nomDuProcessus(pid);
        if (k_accapareurs.contains(nom))
            liste.append({pid, nom});
    });
    std::sort(liste.begin(), liste.end(),
              [](const Occupant &a, const Occupant &b) { return a.pid < b.pid; });
    // An empty list is kept too: the optional tells "none running" from "not yet read", so /proc
    // is walked for this only once.
    m_connus = liste;
    return liste;
}

#else

// Elsewhere the system does not show modes, groups and holders this way: a
// device that exists is only what its opening said.

bool existe(const QString &chemin)
{
    return !chemin.isEmpty() && QFileInfo::exists(chemin);
}

bool estUnTerminal(const QString &)
{
    return true;
}

Acces lireAcces(const QString &)
{
    return {};
}

QString nomDuProcessus(qint64)
{
    return {};
}

void Recensement::recenser()
{
    m_fait = true;
}

QList<Occupant> Recensement::occupants(const QString &)
{
    return {};
}

QList<Occupant> Recensement::accapareurs()
{
    return {};
}

#endif
