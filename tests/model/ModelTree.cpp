#include "model/ModelTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

namespace model {

namespace {

// Names that have cost a user a file somewhere: case twins in the
// alphabets disks fold, characters FAT refuses, names of the stored
// layout, long multi-byte names, one word in both Unicode normal forms.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::vector<std::string>& TwinNames() {
    static const std::vector<std::string> names = {
        "Readme.txt",
        "Notes",
        "\xC3\x84pfel.txt",                                   // Äpfel
        "\xC3\x91" "and\xC3\xBA",                             // Ñandú
        "\xC4\x8C" "aj.txt",                                  // Čaj
        "\xC5\x81\xC3\xB3" "d\xC5\xBA.md",                    // Łódź
        "\xCE\xA3\xCE\xB7\xCE\xBC\xCE\xB5\xCE\xAF\xCF\x89\xCF\x83\xCE\xB7.txt",  // Σημείωση
        "\xCE\xA9mega.bin",                                   // Ωmega
        "\xD0\xAF\xD0\xB2\xD0\xBA\xD0\xB0.txt",               // Явка
        "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0",                   // Ёлка
        "\xC5\xBD" "ena.doc",                                 // Žena
    };
    return names;
}

const std::vector<std::string>& HardNames() {
    static const std::vector<std::string> names = {
        // Characters FAT refuses, and ends it drops.
        "a:b.txt", "what?.txt", "star*.txt", "pipe|x", "quote\"x.txt", "lt<gt>.txt", "back\\slash.txt",
        "dot.", "space ",
        // The stored layout's own names.
        "backup.attr", "index", "current", "x.gz", ".abc.x.incomplete", "backup.version", "unqlite.db",
        // 255 bytes of multi-byte characters, and a few short of it.
        Repeat("\xC3\xA9", 127) + "x", Repeat("\xE6\x97\xA5", 85), Repeat("\xD0\x96", 126) + "abc",
        Repeat("\xCE\xBB", 120) + ".txt",
        // One word in its composed and decomposed forms.
        "caf\xC3\xA9.txt", "cafe\xCC\x81.txt",
    };
    return names;
}

const std::vector<std::string>& FolderNames() {
    static const std::vector<std::string> names = {
        "Documents", "photos", "2024", "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0" /* Папка */,
        "\xCE\xA6\xCE\xAC\xCE\xBA\xCE\xB5\xCE\xBB\xCE\xBF\xCF\x82" /* Φάκελος */, "current", "index",
        "backup.attr", "Proj:1", "\xC4\x8C" "esko" /* Česko */, "deep", "x.gz", "Music",
    };
    return names;
}

// Code point at s[i], advancing i; invalid bytes come back as themselves.
uint32_t NextCodePoint(const std::string& s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (extra && i + extra >= s.size()) extra = 0;
    uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += 1 + extra;
    return cp;
}

void AppendCodePoint(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The other case of a letter, or the letter.
uint32_t OtherCase(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    auto evenUpper = [&](uint32_t lo, uint32_t hi) { return c >= lo && c <= hi; };
    if (evenUpper(0x100, 0x12F) || evenUpper(0x132, 0x137) || evenUpper(0x14A, 0x177)) return c ^ 1;
    if (evenUpper(0x139, 0x148) || evenUpper(0x179, 0x17E)) return (c & 1) ? c + 1 : c - 1;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    return c;
}

int64_t NowNs() {
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SetTime(const std::string& path, int64_t ns) {
    timespec times[2];
    times[0].tv_sec = ns / 1000000000;
    times[0].tv_nsec = ns % 1000000000;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string LastName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ScanInto(const std::string& folder, Tree& out) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
        const std::string p = folder + "/" + n;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            ScanInto(p, out);
        } else if (S_ISREG(st.st_mode)) {
            FileState f;
            if (StatFile(p, f)) out[p] = f;
        }
    }
}

std::string ReadAll(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

uint64_t HashBytes(const std::string& bytes) {
    // FNV-1a over 64 bits, then the length folded in.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
    return h ^ (bytes.size() * 0x9E3779B97F4A7C15ULL);
}

bool StatFile(const std::string& path, FileState& out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.size = static_cast<uint64_t>(st.st_size);
    out.mode = st.st_mode & 07777;
    out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.hash = HashBytes(ReadAll(path));
    return true;
}

Tree Scan(const std::vector<std::string>& folders) {
    Tree out;
    for (const auto& f : folders) ScanInto(f, out);
    return out;
}

std::string SwapCase(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size();) AppendCodePoint(out, OtherCase(NextCodePoint(name, i)));
    return out;
}

std::string FoldCase(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const uint32_t c = NextCodePoint(name, i);
        AppendCodePoint(out, std::min(c, OtherCase(c)));
    }
    return out;
}

std::string Shown(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string UserTree::Name(bool folder) {
    const uint64_t pick = Below(100);
    if (folder) {
        if (pick < 40) return FolderNames()[Below(FolderNames().size())];
        if (pick < 55) {
            const std::string& n = TwinNames()[Below(TwinNames().size())];
            return Chance(50) ? SwapCase(n) : n;
        }
        return "dir" + std::to_string(Below(1000));
    }
    if (pick < 20) {
        const std::string& n = TwinNames()[Below(TwinNames().size())];
        return Chance(50) ? SwapCase(n) : n;
    }
    if (pick < 35) return HardNames()[Below(HardNames().size())];
    static const char* const plain[] = {"file", "notes", "photo", "report", "data", "a", "b"};
    static const char* const ext[] = {".txt", ".jpg", ".bin", "", ".tar.gz", ".md"};
    return std::string(plain[Below(7)]) + "-" + std::to_string(Below(10000)) + ext[Below(6)];
}

std::string UserTree::FreshName(const std::string& folder, bool isFolder) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string n = Name(isFolder);
        if (!Exists(folder + "/" + n)) return n;
    }
    return "spare-" + std::to_string(m_rng());
}

int64_t UserTree::PastTimeNs() {
    const int64_t now = NowNs();
    const int64_t days = 1 + static_cast<int64_t>(Below(1500));
    return now - days * 86400LL * 1000000000 - static_cast<int64_t>(Below(86400)) * 1000000000 +
           static_cast<int64_t>(Below(1000000000));
}

void UserTree::WriteContent(const std::string& path, uint64_t size, bool sparse) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (sparse) {
        // Holes with a few written blocks between them.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {}
        const int blocks = 1 + static_cast<int>(Below(4));
        for (int b = 0; b < blocks; ++b) {
            std::string chunk(4096, '\0');
            for (auto& c : chunk) c = static_cast<char>(m_rng());
            const off_t at = static_cast<off_t>(Below(size > 4096 ? size - 4096 : 1));
            if (::pwrite(fd, chunk.data(), std::min<uint64_t>(chunk.size(), size), at) < 0) {}
        }
    } else {
        std::string bytes(size, '\0');
        const bool text = Chance(50);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t r = m_rng();
            for (size_t k = 0; k < 8 && i + k < bytes.size(); ++k, r >>= 8)
                bytes[i + k] = text ? static_cast<char>('a' + (r & 0xFF) % 26) : static_cast<char>(r & 0xFF);
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
}

void UserTree::MakeFile(const std::string& path) {
    const uint64_t pick = Below(1000);
    uint64_t size;
    bool sparse = false;
    if (pick < 40) size = 0;
    else if (pick < 550) size = 1 + Below(512);
    else if (pick < 880) size = 512 + Below(64 << 10);
    else if (pick < 965) size = (64 << 10) + Below(448 << 10);
    else if (m_quick) size = 4096 + Below(256 << 10);
    else if (pick < 985) size = (1 << 20) + Below(2 << 20);
    else {
        size = (1 << 20) + Below(3 << 20);
        sparse = true;
    }
    WriteContent(path, size, sparse);
    static const mode_t modes[] = {0600, 0644, 0755};
    ::chmod(path.c_str(), modes[Below(3)]);
    SetTime(path, PastTimeNs());
}

void UserTree::Generate(const std::string& folder, bool small) {
    ::mkdir(folder.c_str(), 0755);
    std::vector<std::string> folders{folder};
    const int nFolders = small ? 3 + static_cast<int>(Below(4)) : 12 + static_cast<int>(Below(20));
    for (int i = 0; i < nFolders; ++i) {
        const std::string& parent = folders[Below(folders.size())];
        if (std::count(parent.begin(), parent.end(), '/') - std::count(folder.begin(), folder.end(), '/') >= 5)
            continue;
        const std::string p = parent + "/" + FreshName(parent, true);
        if (::mkdir(p.c_str(), 0755) == 0) folders.push_back(p);
    }
    int nFiles = small ? 20 + static_cast<int>(Below(30)) : 150 + static_cast<int>(Below(200));
    if (m_quick) nFiles /= 3;
    int64_t lastTime = 0;
    std::string lastPath;
    for (int i = 0; i < nFiles; ++i) {
        const std::string& parent = folders[Below(folders.size())];
        const std::string n = FreshName(parent, false);
        const std::string p = parent + "/" + n;
        MakeFile(p);
        // Its case twin, beside it.
        const std::string twin = SwapCase(n);
        if (twin != n && Chance(30) && !IsDir(parent + "/" + twin)) MakeFile(parent + "/" + twin);
        // Times that differ in the sub-second part only.
        if (!lastPath.empty() && Chance(20)) {
            SetTime(p, (lastTime / 1000000000) * 1000000000 + static_cast<int64_t>(Below(1000000000)));
        }
        FileState st;
        if (StatFile(p, st)) lastTime = st.mtimeNs;
        lastPath = p;
    }
    if (!small && !m_quick) {
        // One file large enough to go up in several chunks, from a stream
        // of its own so that the rest of the story stays as it was.
        std::mt19937_64 own(m_seed ^ 0x5DEECE66DULL);
        const std::string p = folder + "/large video.bin";
        const size_t size = (2u << 20) + own() % (4u << 20);
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(own());
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (::write(fd, bytes.data(), bytes.size()) < 0) {}
            ::close(fd);
        }
        SetTime(p, NowNs() - static_cast<int64_t>(own() % 1000000) * 1000000000 - static_cast<int64_t>(own() % 1000000000));
    }
}

void UserTree::AddLookalikeSet(const std::string& folder) {
    const std::string set = folder + "/old-backup";
    ::mkdir(set.c_str(), 0755);
    auto put = [&](const std::string& rel, const std::string& bytes) {
        const std::string p = set + "/" + rel;
        ::mkdir(Parent(p).c_str(), 0755);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (::write(fd, bytes.data(), bytes.size()) < 0) {}
        ::close(fd);
        SetTime(p, PastTimeNs());
    };
    put("backup.attr", std::string("\x05\0\0\0", 4));
    put("index", "not an index\n");
    put("current/Documents/a.txt.gz", "\x1f\x8b not really gzip");
    put("2024-03-01 10.00.00/Documents/a.txt.gz", "older");
    put("Documents/.a.txt.1234.incomplete", "half");
}

std::vector<std::string> UserTree::Files(const std::vector<std::string>& folders) {
    std::vector<std::string> out;
    for (const auto& [p, st] : Scan(folders)) out.push_back(p);
    return out;
}

std::vector<std::string> UserTree::Folders(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& f) {
        DIR* d = ::opendir(f.c_str());
        if (!d) return;
        std::vector<std::string> subs;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            if (IsDir(f + "/" + n)) subs.push_back(f + "/" + n);
        }
        ::closedir(d);
        std::sort(subs.begin(), subs.end());
        for (const auto& s : subs) {
            out.push_back(s);
            walk(s);
        }
    };
    for (const auto& r : roots) walk(r);
    return out;
}

void UserTree::Remember(const Tree& tree) {
    for (const auto& [p, st] : tree) m_history[p].insert(st.hash);
}

void UserTree::Remember(const std::string& path) {
    FileState st;
    if (StatFile(path, st)) m_history[path].insert(st.hash);
}

std::string UserTree::Change(const std::vector<std::string>& roots) {
    std::vector<std::string> files = Files(roots);
    const int kind = static_cast<int>(Below(10));
    if (files.empty() || kind == 9) {
        std::vector<std::string> folders = Folders(roots);
        folders.insert(folders.end(), roots.begin(), roots.end());
        const std::string& parent = folders[Below(folders.size())];
        const std::string p = parent + "/" + FreshName(parent, false);
        MakeFile(p);
        Remember(p);
        return "add " + Shown(p);
    }
    std::sort(files.begin(), files.end());
    const std::string f = files[Below(files.size())];
    FileState before;
    StatFile(f, before);
    switch (kind) {
    case 0: {
        // New bytes in place: the same size, the time within its second (or
        // moved by the destination's precision where it keeps no finer).
        std::string bytes = ReadAll(f);
        if (bytes.empty()) bytes = "x";
        for (int i = 0; i < 8; ++i) bytes[Below(bytes.size())] ^= static_cast<char>(1 + Below(255));
        bytes[0] = static_cast<char>(~bytes[0]);
        const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (::pwrite(fd, bytes.data(), bytes.size(), 0) < 0) {}
            ::close(fd);
        }
        int64_t t;
        if (m_precision.mtimeNs < 1000000000) {
            const int64_t sec = before.mtimeNs / 1000000000, ns = before.mtimeNs % 1000000000;
            t = sec * 1000000000 + (ns + 200000000 + static_cast<int64_t>(Below(600000000))) % 1000000000;
        } else {
            t = before.mtimeNs + 2 * m_precision.mtimeNs + static_cast<int64_t>(Below(1000000000));
        }
        SetTime(f, t);
        Remember(f);
        return "edit keeping size " + std::string(m_precision.mtimeNs < 1000000000 ? "and second " : "") + Shown(f);
    }
    case 1: {
        if (::truncate(f.c_str(), static_cast<off_t>(Below(before.size + 1))) != 0) {}
        Remember(f);
        return "truncate " + Shown(f);
    }
    case 2: {
        const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            const std::string more(1 + Below(5000), static_cast<char>('A' + Below(26)));
            if (::write(fd, more.data(), more.size()) < 0) {}
            ::close(fd);
        }
        Remember(f);
        return "append " + Shown(f);
    }
    case 3: {
        const std::string twin = SwapCase(LastName(f));
        std::string to = Parent(f) + "/" + (twin != LastName(f) && Chance(50) ? twin : FreshName(Parent(f), false));
        if (Exists(to)) to = Parent(f) + "/" + FreshName(Parent(f), false);
        if (::rename(f.c_str(), to.c_str()) != 0) return "rename failed " + Shown(f);
        Remember(to);
        return "rename " + Shown(f) + " -> " + Shown(LastName(to));
    }
    case 4:
        ::unlink(f.c_str());
        return "delete " + Shown(f);
    case 5:
        ::unlink(f.c_str());
        MakeFile(f);
        Remember(f);
        return "delete and make again " + Shown(f);
    case 6: {
        const std::string twin = Parent(f) + "/" + SwapCase(LastName(f));
        if (twin == f || Exists(twin)) {
            const std::string p = Parent(f) + "/" + FreshName(Parent(f), false);
            MakeFile(p);
            Remember(p);
            return "add " + Shown(p);
        }
        MakeFile(twin);
        Remember(twin);
        return "add case twin " + Shown(twin);
    }
    case 7: {
        std::vector<std::string> folders = Folders(roots);
        if (folders.empty()) return "no folder to rename";
        const std::string d = folders[Below(folders.size())];
        const std::string twin = SwapCase(LastName(d));
        std::string to = Parent(d) + "/" + (twin != LastName(d) && Chance(50) ? twin : FreshName(Parent(d), true));
        if (Exists(to)) return "no rename of " + Shown(d);
        if (::rename(d.c_str(), to.c_str()) != 0) return "folder rename failed " + Shown(d);
        Remember(Scan({to}));
        return "rename folder " + Shown(d) + " -> " + Shown(LastName(to));
    }
    default: {
        // Only the time's sub-second part moves: the bytes stay.
        const int64_t sec = before.mtimeNs / 1000000000;
        SetTime(f, sec * 1000000000 + static_cast<int64_t>(Below(1000000000)));
        return "touch within its second " + Shown(f);
    }
    }
}

std::vector<std::string> UserTree::RewriteWhileRead(const std::vector<std::string>& roots, int count,
                                                    uint64_t minSize) {
    Tree tree = Scan(roots);
    std::vector<std::pair<uint64_t, std::string>> bySize;
    for (const auto& [p, st] : tree) bySize.emplace_back(st.size, p);
    std::sort(bySize.rbegin(), bySize.rend());
    std::vector<std::string> out;
    for (int i = 0; i < count && i < static_cast<int>(bySize.size()); ++i) {
        const std::string& p = bySize[static_cast<size_t>(i)].second;
        const uint64_t size = bySize[static_cast<size_t>(i)].first;
        if (size == 0 || size < minSize) continue;
        const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // New bytes all through, the size kept.
        std::string chunk(std::min<uint64_t>(size, 1 << 16), '\0');
        for (auto& c : chunk) c = static_cast<char>(m_rng());
        for (uint64_t at = 0; at < size; at += chunk.size())
            if (::pwrite(fd, chunk.data(), std::min<uint64_t>(chunk.size(), size - at), static_cast<off_t>(at)) < 0)
                break;
        ::close(fd);
        Remember(p);
        out.push_back(p);
    }
    return out;
}

}  // namespace model
