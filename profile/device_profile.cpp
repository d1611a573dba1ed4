// Profile text format: one `key = value` per line, '#' starts a comment.
// Sizes take an optional K or M suffix (binary units).
#include "device_profile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "default_profile.inc"

namespace sim {
namespace {

// The casts are needed because isspace is undefined for negative char values. Text that is all
// whitespace ends with b equal to e and gives an empty string.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

struct Reader {
    std::string origin;
    int line = 0;
    [[noreturn]] void fail(const std::string& why) const {
        throw ProfileError(origin + (line ? ":" + std::to_string(line) : std::string()) + ": " + why);
    }
    // Turns "128K" into 131072: stoull reads 128 and sets used to 3, and the remaining "K" selects
    // the multiplier. The first character must be a digit because stoull itself would accept
    // leading spaces or a minus sign. Base 0 reads 0x20000 as hex and a leading 0 as octal, so 010
    // is 8.
    uint64_t size(const std::string& text) const {
        if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) fail("bad size '" + text + "'");
        size_t used = 0;
        unsigned long long v = 0;
        try {
            v = std::stoull(text, &used, 0);
        } catch (const std::exception&) {
            fail("bad size '" + text + "'");
        }
        std::string suffix = text.substr(used);
        uint64_t mul = 1;
        if (suffix == "K" || suffix == "k") mul = 1024;
        else if (suffix == "M" || suffix == "m") mul = 1024 * 1024;
        else if (!suffix.empty()) fail("bad size '" + text + "'");
        // Dividing the limit avoids an overflow in the product. With M the largest accepted v is
        // 4095, so 4096M is refused, and a returned size fits the uint32_t fields it is cast to.
        if (v > UINT32_MAX / mul) fail("size too large '" + text + "'");
        return v * mul;
    }
};

// Finds or adds, so the lines of one partition may come in any order and still fill one entry. The
// reference points into the vector and holds only until the next partition is added.
Partition& partition_for(Profile& p, int number) {
    for (auto& part : p.partitions)
        if (part.number == number) return part;
    p.partitions.push_back(Partition{});
    p.partitions.back().number = number;
    return p.partitions.back();
}

}  // namespace

// The pointer refers into partitions, so adding or removing entries there can leave it dangling.
const Partition* Profile::find(int number) const {
    for (const auto& part : partitions)
        if (part.number == number) return &part;
    return nullptr;
}

const Partition* Profile::find(const std::string& name) const {
    for (const auto& part : partitions)
        if (part.name == name) return &part;
    return nullptr;
}

Profile parse_profile(const std::string& text, const std::string& origin) {
    Profile p;
    Reader r{origin};
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        ++r.line;
        // Without a '#', find gives npos and substr keeps the whole line. A '#' inside a value
        // starts a comment too, so a name or version cannot contain one.
        std::string s = trim(raw.substr(0, raw.find('#')));
        if (s.empty()) continue;
        size_t eq = s.find('=');
        if (eq == std::string::npos) r.fail("expected key = value");
        std::string key = trim(s.substr(0, eq)), value = trim(s.substr(eq + 1));
        if (key == "version") {
            if (value.empty() || value.find_first_of(" \t\n") != std::string::npos) r.fail("bad version");
            p.version = value;
        } else if (key == "erase_size") {
            p.erase_size = static_cast<uint32_t>(r.size(value));
        } else if (key == "page_size") {
            p.page_size = static_cast<uint32_t>(r.size(value));
        } else if (key == "ubi_mtd_num") {
            p.ubi_mtd_num = static_cast<int>(r.size(value));
        } else if (key.compare(0, 3, "mtd") == 0) {
            // For "mtd4.sysfs_size" dot is 4, num is "4" and field becomes "sysfs_size". The
            // two-digit limit below keeps stoi in range.
            size_t dot = key.find('.');
            std::string num = key.substr(3, dot == std::string::npos ? std::string::npos : dot - 3);
            if (num.empty() || num.size() > 2 || !std::all_of(num.begin(), num.end(), ::isdigit))
                r.fail("bad partition key '" + key + "'");
            Partition& part = partition_for(p, std::stoi(num));
            std::string field = dot == std::string::npos ? "" : key.substr(dot + 1);
            if (field.empty()) {
                std::istringstream v(value);
                std::string name, size, extra;
                v >> name >> size >> extra;
                if (name.empty() || size.empty() || !extra.empty() || name.find('"') != std::string::npos)
                    r.fail("expected mtdN = NAME SIZE");
                part.name = name;
                part.size = r.size(size);
            } else if (field == "sysfs_size") {
                part.sysfs_size = r.size(value);
            } else if (field == "bad_blocks") {
                // Items are appended, so a second bad_blocks line adds to the list, while
                // repeating a plain size or name replaces the earlier value.
                std::istringstream v(value);
                std::string item;
                while (std::getline(v, item, ','))
                    part.bad_blocks.push_back(static_cast<uint32_t>(r.size(trim(item))));
            } else {
                r.fail("unknown partition field '" + field + "'");
            }
        } else {
            r.fail("unknown key '" + key + "'");
        }
    }
    // The checks from here on need the complete profile, since its lines may come in any order.
    r.line = 0;
    if (p.version.empty()) r.fail("missing version");
    // The zero test has to come before the modulo below, which would otherwise divide by zero.
    if (p.erase_size == 0 || p.page_size == 0) r.fail("missing erase_size or page_size");
    if (p.erase_size % p.page_size != 0) r.fail("erase_size is not a multiple of page_size");
    std::sort(p.partitions.begin(), p.partitions.end(),
              [](const Partition& a, const Partition& b) { return a.number < b.number; });
    for (auto& part : p.partitions) {
        std::string id = "mtd" + std::to_string(part.number);
        if (part.name.empty()) r.fail(id + " has no name and size");
        if (part.size == 0 || part.size % p.erase_size != 0)
            r.fail(id + " size is not a positive multiple of erase_size");
        // Zero means the field was not given.
        if (part.sysfs_size == 0) part.sysfs_size = part.size;
        // The product is taken in 64 bits. With 128K blocks and a 1M partition, indexes 0 to 7
        // pass, while 8 gives 1048576 and is refused.
        for (uint32_t b : part.bad_blocks)
            if (uint64_t(b) * p.erase_size >= part.size) r.fail(id + " bad block outside the partition");
        for (const auto& other : p.partitions)
            if (&other != &part && other.name == part.name) r.fail("partition name '" + part.name + "' repeated");
    }
    return p;
}

Profile load_profile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw ProfileError(path + ": cannot read profile");
    // An empty file yields empty text, which parse_profile() then rejects with "missing version".
    std::ostringstream s;
    s << f.rdbuf();
    return parse_profile(s.str(), path);
}

const std::string& default_profile_text() {
    static const std::string text = kDefaultProfileText;
    return text;
}

Profile default_profile() { return parse_profile(default_profile_text(), "default.profile"); }

std::string format_profile(const Profile& p) {
    std::ostringstream o;
    o << "version = " << p.version << "\nerase_size = " << p.erase_size << "\npage_size = " << p.page_size
      << "\nubi_mtd_num = " << p.ubi_mtd_num << "\n";
    for (const auto& part : p.partitions) {
        std::string id = "mtd" + std::to_string(part.number);
        o << id << " = " << part.name << " " << part.size << "\n";
        // Left out when equal to size, because parse_profile() fills it in from size again.
        if (part.sysfs_size != part.size) o << id << ".sysfs_size = " << part.sysfs_size << "\n";
        if (!part.bad_blocks.empty()) {
            o << id << ".bad_blocks = ";
            for (size_t i = 0; i < part.bad_blocks.size(); ++i) o << (i ? "," : "") << part.bad_blocks[i];
            o << "\n";
        }
    }
    return o.str();
}

}  // namespace sim
