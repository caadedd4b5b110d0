#include "guest_disk.h"

#include <fstream>

namespace ks::test {

namespace {

const char *kPrologue = R"(set -e
export PATH=/usr/sbin:/sbin:$PATH
put() { dd if="$1" of="$2" bs=512 seek=2048 conv=notrunc,sparse status=none; }
)";

bool have(const std::string &tool) {
    return runCommand("PATH=/usr/sbin:/sbin:$PATH command -v " + tool + " >/dev/null 2>&1") == 0;
}

void writeFile(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string quoted(const std::string &text) { return "'" + text + "'"; }

} // namespace

const char *guestKindName(GuestKind kind) {
    switch (kind) {
    case GuestKind::Ntfs: return "NTFS";
    case GuestKind::Ext4: return "ext4";
    case GuestKind::Fat32: return "FAT32";
    case GuestKind::Ext2: return "ext2";
    case GuestKind::Ext3: return "ext3";
    case GuestKind::ExFat: return "exFAT";
    case GuestKind::Iso9660: return "ISO9660";
    case GuestKind::Hfs: return "HFS";
    case GuestKind::Ufs1: return "UFS1";
    }
    return "";
}

bool haveGuestTools(GuestKind kind) {
    switch (kind) {
    case GuestKind::Ntfs: return have("mkntfs") && have("ntfscp") && have("sfdisk");
    case GuestKind::Ext4: return have("mkfs.ext4") && have("sfdisk");
    case GuestKind::Fat32: return have("mkfs.vfat") && have("mcopy") && have("mmd") && have("sfdisk");
    case GuestKind::Ext2: return have("mkfs.ext2") && have("sfdisk");
    case GuestKind::Ext3: return have("mkfs.ext3") && have("sfdisk");
    case GuestKind::ExFat: return have("mkfs.exfat") && have("sfdisk");
    case GuestKind::Iso9660: return have("xorriso") && have("sfdisk");
    case GuestKind::Hfs: return have("hformat") && have("sfdisk");
    case GuestKind::Ufs1: return have("makefs") && have("sfdisk");
    }
    return false;
}

std::vector<GuestFile> guestFiles(GuestKind kind) {
    if (kind == GuestKind::ExFat || kind == GuestKind::Hfs)
        return {};
    const auto seed = static_cast<std::uint32_t>(kind) * 16 + 3;
    std::vector<GuestFile> files = {
        {"readme.txt", {}, ""},
        {"empty.dat", {}, ""},
        {"odd.bin", patternBytes(4097, seed + 1), ""},
        {"large.bin", patternBytes(1300000, seed + 2), ""},
    };
    const std::string text = std::string("Guest file of the ") + guestKindName(kind) + " volume.\n";
    files[0].bytes.assign(text.begin(), text.end());
    if (kind == GuestKind::Ntfs) {
        files.push_back({"readme.txt", patternBytes(777, seed + 3), "secret"});
    } else {
        files.push_back({"docs/report.txt", patternBytes(20000, seed + 4), ""});
        files.push_back({"docs/deep/er/leaf.bin", patternBytes(65536 + 5, seed + 5), ""});
    }
    if (kind == GuestKind::Ext2 || kind == GuestKind::Ext3 || kind == GuestKind::Iso9660 || kind == GuestKind::Ufs1) {
        // Past 8.3 names and ASCII: ISO 9660 keeps these in its Joliet and
        // Rock Ridge records only.
        files.push_back({"Long File Name With Spaces.txt", patternBytes(300, seed + 6), ""});
        files.push_back({"docs/\xc3\x9c" "bersicht Gr\xc3\xb6\xc3\x9f" "e.bin", patternBytes(5000, seed + 7), ""});
    }
    return files;
}

bool makeGuestDisk(const TempDir &dir, const std::string &name, GuestKind kind, const std::vector<GuestFile> &files,
                   std::string *log) {
    const std::filesystem::path content = dir / (name + ".content");
    std::string script = kPrologue;
    script += "cd " + quoted(dir.path().string()) + "\n";
    const std::string fs = quoted(name + ".fs");
    const std::string disk = quoted(name);
    std::uint64_t fsMiB = 8;
    switch (kind) {
    case GuestKind::Ntfs:
        script += "truncate -s 8M " + fs + "\nmkntfs -q -F -Q -s 512 -p 2048 -H 255 -S 63 -L guest " + fs + "\n";
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string source = quoted((content / std::to_string(i)).string());
            writeFile(content / std::to_string(i), files[i].bytes);
            if (files[i].stream.empty())
                script += "ntfscp -q " + fs + " " + source + " " + quoted("/" + files[i].path) + "\n";
            else
                script += "ntfscp -q -N " + quoted(files[i].stream) + " " + fs + " " + source + " " +
                          quoted("/" + files[i].path) + "\n";
        }
        break;
    case GuestKind::Ext2:
    case GuestKind::Ext3:
    case GuestKind::Ext4:
        for (const GuestFile &f : files)
            writeFile(content / f.path, f.bytes);
        // 16 MiB holds two block groups, which the signature test needs to
        // name the file system.
        if (kind != GuestKind::Ext4)
            fsMiB = 16;
        script += "truncate -s " + std::to_string(fsMiB) + "M " + fs + "\nmkfs." + guestKindName(kind) +
                  " -q -F -b 1024 -L guest -d " + quoted(content.string()) + " " + fs + "\n";
        for (const GuestFile &f : files)
            if (f.deleted)
                script += "debugfs -w -R " + quoted("rm /" + f.path) + " " + fs + " >/dev/null 2>&1\n";
        break;
    case GuestKind::Fat32:
        fsMiB = 34;
        script += "truncate -s 34M " + fs + "\nmkfs.vfat -F 32 -s 1 -S 512 -n GUEST " + fs + " >/dev/null\n";
        for (std::size_t i = 0; i < files.size(); ++i) {
            writeFile(content / std::to_string(i), files[i].bytes);
            const std::string &path = files[i].path;
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
                script += "mmd -D s -i " + fs + " " + quoted("::/" + path.substr(0, slash)) + " 2>/dev/null || true\n";
            script += "mcopy -i " + fs + " " + quoted((content / std::to_string(i)).string()) + " " +
                      quoted("::/" + path) + "\n";
            if (files[i].deleted)
                script += "mdel -i " + fs + " " + quoted("::/" + path) + "\n";
        }
        break;
    case GuestKind::Iso9660:
        for (const GuestFile &f : files)
            writeFile(content / f.path, f.bytes);
        fsMiB = 4;
        script += "xorriso -as mkisofs -quiet -R -J -V GUEST -o " + fs + " " + quoted(content.string()) + "\n" +
                  "test $(stat -c %s " + fs + ") -le 4194304\ntruncate -s 4M " + fs + "\n";
        break;
    case GuestKind::Ufs1:
        // makefs puts a UFS2 superblock at 8 KiB, where libtsk does not look
        // for one; UFS1 keeps it there.
        for (const GuestFile &f : files)
            writeFile(content / f.path, f.bytes);
        fsMiB = 4;
        script += "makefs -t ffs -o version=1 -s 4m " + fs + " " + quoted(content.string()) + " >/dev/null\n";
        break;
    case GuestKind::ExFat:
    case GuestKind::Hfs:
        if (!files.empty())
            script += "echo 'no tool fills this file system without mounting it' >&2\nexit 1\n";
        script += "truncate -s 8M " + fs + "\n";
        // libtsk 4.11 takes the FAT's first sector for a cluster number and
        // cannot read the $FAT1 file past the cluster count, which the
        // default 1 MiB alignment of a small volume gives; 64 KiB keeps it in.
        // hformat keeps its current volume in $HOME/.hcwd.
        script += kind == GuestKind::ExFat ? "mkfs.exfat -b 64K -L GUEST " + fs + " >/dev/null\n"
                                           : "HOME=. hformat -l GUEST " + fs + " >/dev/null\n";
        break;
    }
    const char *type = kind == GuestKind::Ntfs || kind == GuestKind::ExFat ? "7"
                       : kind == GuestKind::Fat32                          ? "c"
                       : kind == GuestKind::Hfs                            ? "af"
                                                                           : "83";
    script += "truncate -s " + std::to_string(fsMiB + 2) + "M " + disk + "\n";
    script += "printf 'label: dos\\nstart=2048, size=" + std::to_string(fsMiB * 2048) + ", type=" + type +
              "\\n' | sfdisk -q " + disk + "\n";
    script += "put " + fs + " " + disk + "\nrm -f " + fs + "\n";
    const std::string file = (dir / (name + ".sh")).string();
    std::ofstream(file) << script;
    return runCommand("bash " + quoted(file) + " 2>&1", log) == 0;
}

} // namespace ks::test
