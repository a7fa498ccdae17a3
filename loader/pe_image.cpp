/*
 * Turns a PE file's bytes into code this process can run, and finds the names of its functions.
 * PeImage::Load checks the headers, copies the sections into one anonymous mapping, adjusts
 * addresses, binds imports through the caller's resolver and only then applies page protections,
 * because the earlier steps write into pages that may end up read-only. Header and symbol reads go
 * through Reader, while offsets inside the mapping are checked with inImage. The symbols come
 * last, from the file's bytes rather than the mapping, and are kept sorted by RVA for FunctionAt's
 * binary search.
 */
#include "loader/pe_image.h"

#include <cxxabi.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace loader {
namespace {

using Bytes = std::vector<uint8_t>;

// What differs between the image of the platform's x86 kernel and its x64
// one; the build loads the image of its own architecture.
struct ImageKind {
    const char* name;
    uint16_t machine;
    uint16_t optionalMagic;
    // The count sits 4 bytes before this, so at 92 or 108, and each directory after it takes 8
    // bytes: an RVA, then a size.
    uint32_t directoriesAt;   // in the optional header (the directory count is just before)
    uint32_t imageBaseSize;   // bytes of ImageBase, at optional header + 24 or 28
    uint32_t relocationType;  // the one base relocation kind the image may have
    uint32_t thunkSize;       // bytes of an import lookup and address entry
    bool underscoredSymbols;  // the COFF symbols carry a leading '_'
};
#if defined(__i386__)
constexpr ImageKind kImage{"PE32 i386", 0x014C, 0x010B, 96, 4, 3 /* HIGHLOW */, 4, true};
#elif defined(__x86_64__)
constexpr ImageKind kImage{"PE32+ AMD64", 0x8664, 0x020B, 112, 8, 10 /* DIR64 */, 8, false};
#else
#error "the loader runs the platform's x86 or x64 images: build it for i686 or x86-64"
#endif
// Relocations and import entries are patched below as uintptr_t, which is right only while a
// pointer is as wide as the image's thunk.
static_assert(sizeof(void*) == kImage.thunkSize);

// Reads of little-endian fields that fail instead of reading past the end.
struct Reader {
    const Bytes& bytes;
    // Sticks at false after the first failed read. Failed reads give 0, so a caller can make
    // several and check once at the end.
    bool ok = true;
    uint32_t U32(size_t at)
    {
        if (at + 4 > bytes.size()) return Fail();
        uint32_t v;
        // Copied rather than cast, since the offset may be unaligned. Both supported architectures
        // are little-endian, so no byte swap is needed.
        std::memcpy(&v, &bytes[at], 4);
        return v;
    }
    uint16_t U16(size_t at)
    {
        if (at + 2 > bytes.size()) return Fail();
        uint16_t v;
        std::memcpy(&v, &bytes[at], 2);
        return v;
    }
    uint8_t U8(size_t at)
    {
        if (at + 1 > bytes.size()) return Fail();
        return bytes[at];
    }
    uint32_t Fail()
    {
        ok = false;
        return 0;
    }
};

// False means the file could not be opened. An empty file still gives true, and ParseHeaders then
// rejects it because its first read yields 0.
bool ReadFile(const std::string& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

struct Section {
    std::string name;
    // virtualAddress counts from the image base, rawOffset from the start of the file. The two
    // sizes may differ in either direction: file padding makes rawSize larger, a zero-filled tail
    // makes virtualSize larger.
    uint32_t virtualAddress, virtualSize, rawOffset, rawSize, characteristics;
};

constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionWrite = 0x80000000;
constexpr uint32_t kSectionDiscardable = 0x02000000;

// The COFF headers of a PE file: where its sections are and its symbol table.
struct Headers {
    uint32_t optionalHeader = 0;
    uint16_t optionalSize = 0;
    uint32_t symbolTable = 0, symbolCount = 0;
    std::vector<Section> sections;
};

// Used for the image and for its separate debug file alike, so both must be of this build's
// machine.
bool ParseHeaders(const Bytes& file, Headers& h, std::string* error)
{
    Reader r{file};
    if (r.U16(0) != 0x5A4D) {
        *error = "not a PE image (no MZ header)";
        return false;
    }
    const uint32_t pe = r.U32(0x3C);
    if (r.U32(pe) != 0x00004550 || !r.ok) {
        *error = "not a PE image (no PE signature)";
        return false;
    }
    const uint16_t machine = r.U16(pe + 4);
    if (machine != kImage.machine) {
        char found[8];
        std::snprintf(found, sizeof(found), "%04x", machine);
        *error = std::string("machine ") + found + ": this build loads " + kImage.name + " images only";
        return false;
    }
    const uint16_t sectionCount = r.U16(pe + 6);
    h.symbolTable = r.U32(pe + 12);
    h.symbolCount = r.U32(pe + 16);
    h.optionalSize = r.U16(pe + 20);
    // The 4-byte signature and the 20-byte COFF header come first. With pe = 0x80 and an optional
    // header of 0xE0 bytes, that header starts at 0x98 and the section table at 0x178.
    h.optionalHeader = pe + 24;
    const uint32_t table = h.optionalHeader + h.optionalSize;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint32_t at = table + i * 40u;
        Section s;
        if (at + 40 > file.size()) {
            *error = "section table runs past the end of the file";
            return false;
        }
        // A name that fills all 8 bytes has no terminator, hence the bounded length.
        s.name.assign(reinterpret_cast<const char*>(&file[at]), strnlen(reinterpret_cast<const char*>(&file[at]), 8));
        // A longer name is "/OFFSET" into the COFF string table.
        const size_t strings = size_t(h.symbolTable) + size_t(h.symbolCount) * 18;
        // The string table follows the 18-byte symbol entries, so "/4" means the string 4 bytes
        // into it. An offset past the end of the file leaves the short form as the name.
        if (s.name.size() > 1 && s.name[0] == '/' && h.symbolTable != 0) {
            const size_t offset = strings + std::strtoul(s.name.c_str() + 1, nullptr, 10);
            if (offset < file.size())
                s.name.assign(reinterpret_cast<const char*>(&file[offset]),
                              strnlen(reinterpret_cast<const char*>(&file[offset]), file.size() - offset));
        }
        s.virtualSize = r.U32(at + 8);
        s.virtualAddress = r.U32(at + 12);
        s.rawSize = r.U32(at + 16);
        s.rawOffset = r.U32(at + 20);
        s.characteristics = r.U32(at + 36);
        h.sections.push_back(s);
    }
    return r.ok;
}

// "__Z12ReadCompleteP14_DEVICE_OBJECTP4_IRPPv@12" -> "ReadComplete"
std::string FunctionName(std::string symbol)
{
    // For the example above, dropping one '_' leaves a name starting "_Z", as the demangler
    // expects. Cutting at '@' and demangling gives "ReadComplete(_DEVICE_OBJECT*, _IRP*, void*)",
    // from which the parameter list is then removed.
    if (kImage.underscoredSymbols && !symbol.empty() && symbol[0] == '_') symbol.erase(0, 1);
    const size_t at = symbol.rfind('@');
    if (at != std::string::npos && at > 0) symbol.resize(at);  // stdcall's byte count
    int status = 0;
    char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    // A name that is not mangled gives a nonzero status and is kept as it stands. The demangler's
    // buffer comes from malloc and must be freed here.
    if (status == 0 && demangled != nullptr) {
        symbol = demangled;
        std::free(demangled);
        // Drop the parameter list (from the last top-level '(') and a return type.
        int depth = 0;
        // Scanning from the end and counting depth finds the '(' that matches the last ')'.
        // "a(void (*)(int))" is therefore cut to "a", not at one of the inner parentheses.
        for (size_t i = symbol.size(); i-- > 0;) {
            if (symbol[i] == ')') ++depth;
            if (symbol[i] == '(' && --depth == 0) {
                symbol.resize(i);
                break;
            }
        }
        // Removed before the search for a space, because this text contains one and would
        // otherwise be cut in the middle.
        const std::string anonymous = "(anonymous namespace)::";
        for (size_t p; (p = symbol.find(anonymous)) != std::string::npos;) symbol.erase(p, anonymous.size());
        const size_t space = symbol.rfind(' ');
        // Names with '<' are left whole, since the last space may lie inside template arguments,
        // as in "F<unsigned int>".
        if (space != std::string::npos && symbol.find('<') == std::string::npos) symbol.erase(0, space + 1);
    }
    return symbol;
}

// The function symbols of a COFF symbol table (section-relative values
// turned into image addresses through that file's own section table).
std::vector<FunctionSymbol> ReadFunctionSymbols(const Bytes& file, const Headers& h)
{
    std::vector<FunctionSymbol> out;
    Reader r{file};
    // Computed in 64 bits because count times 18 can exceed 32. Once this end is known to lie
    // within the file, so does every entry read in the loop.
    const uint64_t strings = uint64_t(h.symbolTable) + uint64_t(h.symbolCount) * 18;
    if (h.symbolTable == 0 || strings > file.size()) return out;
    for (uint32_t i = 0; i < h.symbolCount; ++i) {
        const size_t at = h.symbolTable + size_t(i) * 18;
        const uint32_t value = r.U32(at + 8);
        const int16_t section = int16_t(r.U16(at + 12));
        const uint16_t type = r.U16(at + 14);
        const uint8_t auxCount = r.U8(at + 17);
        // Bits 4 and 5 of the type hold the derived type, and the value 2 there marks a function.
        const bool function = (type & 0x30) == 0x20;
        // Section numbers start at 1. Zero and negative values mark undefined, absolute or debug
        // symbols, which have no address in a section.
        if (function && section > 0 && size_t(section) <= h.sections.size()) {
            std::string name;
            // Four zero bytes mean the next four are an offset into the string table; otherwise
            // the name itself fills up to 8 bytes here.
            if (r.U32(at) == 0) {
                const size_t offset = strings + r.U32(at + 4);
                if (offset < file.size()) {
                    name.assign(reinterpret_cast<const char*>(&file[offset]),
                                strnlen(reinterpret_cast<const char*>(&file[offset]), file.size() - offset));
                }
            } else {
                name.assign(reinterpret_cast<const char*>(&file[at]),
                            strnlen(reinterpret_cast<const char*>(&file[at]), 8));
            }
            out.push_back({h.sections[section - 1].virtualAddress + value, FunctionName(name)});
        }
        // Auxiliary records occupy whole 18-byte slots after their symbol and would be misread as
        // symbols if not skipped.
        i += auxCount;
    }
    std::sort(out.begin(), out.end(), [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.rva < b.rva; });
    return out;
}

// The debug file a stripped image names in its .gnu_debuglink section.
std::string DebugLinkPath(const Bytes& file, const Headers& h, const std::string& imagePath)
{
    for (const Section& s : h.sections) {
        // This name is longer than 8 bytes, so it matches only because ParseHeaders has already
        // looked up the long form.
        if (s.name != ".gnu_debuglink" || s.rawOffset >= file.size()) continue;
        const size_t limit = std::min<size_t>(s.rawSize, file.size() - s.rawOffset);
        const std::string name(reinterpret_cast<const char*>(&file[s.rawOffset]),
                               strnlen(reinterpret_cast<const char*>(&file[s.rawOffset]), limit));
        // The debug file is looked for beside the image: "out/x.sys" naming "x.dbg" gives
        // "out/x.dbg".
        const size_t slash = imagePath.rfind('/');
        return (slash == std::string::npos ? std::string() : imagePath.substr(0, slash + 1)) + name;
    }
    return {};
}

}  // namespace

std::unique_ptr<PeImage> PeImage::Load(const std::string& path, const Resolver& resolve, std::string* error)
{
    Bytes file;
    if (!ReadFile(path, file)) {
        *error = "cannot read " + path;
        return nullptr;
    }
    Headers h;
    if (!ParseHeaders(file, h, error)) return nullptr;
    Reader r{file};
    const uint32_t opt = h.optionalHeader;
    if (r.U16(opt) != kImage.optionalMagic) {
        *error = std::string("not a ") + kImage.name + " image (optional header)";
        return nullptr;
    }
    const uint32_t entryRva = r.U32(opt + 16);
    // The 64-bit base is joined from two words: low 0x40000000 and high 1 make 0x140000000.
    const uint64_t preferredBase =
        kImage.imageBaseSize == 8 ? r.U32(opt + 24) | uint64_t(r.U32(opt + 28)) << 32 : r.U32(opt + 28);
    const uint32_t imageSize = r.U32(opt + 56);
    const uint32_t headerSize = r.U32(opt + 60);
    const uint32_t directories = opt + kImage.directoriesAt;
    const uint32_t directoryCount = r.U32(directories - 4);
    // A directory beyond the count reads as RVA 0 and size 0, which makes the relocation and
    // import loops below do nothing.
    auto directory = [&](uint32_t index, uint32_t* size) {
        *size = index < directoryCount ? r.U32(directories + index * 8 + 4) : 0;
        return index < directoryCount ? r.U32(directories + index * 8) : 0;
    };
    if (!r.ok || imageSize == 0 || headerSize > file.size()) {
        *error = "damaged optional header";
        return nullptr;
    }

    // Created before the mapping so that each later failure return unmaps it through the
    // destructor.
    std::unique_ptr<PeImage> image(new PeImage);
    // Anonymous pages start zeroed, which supplies the contents of uninitialized data. They stay
    // writable until the imports are bound.
    void* mapped = mmap(nullptr, imageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        *error = "cannot map " + std::to_string(imageSize) + " bytes";
        return nullptr;
    }
    image->base_ = static_cast<uint8_t*>(mapped);
    image->size_ = imageSize;
    image->entryRva_ = entryRva;
    uint8_t* base = image->base_;
    // The sum is taken in 64 bits, so a huge RVA cannot wrap round and appear to fit.
    auto inImage = [&](uint64_t rva, uint64_t bytes) { return rva + bytes <= imageSize; };

    std::memcpy(base, file.data(), std::min(headerSize, imageSize));
    for (const Section& s : h.sections) {
        if (s.characteristics & kSectionDiscardable && s.name.rfind(".debug", 0) == 0) continue;
        // With 0x200 raw bytes and a virtual size of 0x134, only 0x134 are copied; with a virtual
        // size of 0x1000, the remaining 0xE00 stay zero.
        const uint32_t raw = std::min(s.rawSize, s.virtualSize);
        if (!inImage(s.virtualAddress, std::max(s.virtualSize, raw)) || uint64_t(s.rawOffset) + raw > file.size()) {
            *error = "section " + s.name + " lies outside the image";
            return nullptr;
        }
        std::memcpy(base + s.virtualAddress, file.data() + s.rawOffset, raw);
    }

    // Base relocations: the image is linked at preferredBase.
    uint32_t relocSize = 0;
    const uint32_t relocRva = directory(5, &relocSize);
    // Unsigned wraparound makes this work for a base below the preferred one too. Preferred
    // 0x10000 and mapped 0xF7000000 give 0xF6FF0000, which turns 0x11234 into 0xF7001234.
    const uintptr_t delta = reinterpret_cast<uintptr_t>(base) - uintptr_t(preferredBase);
    for (uint32_t block = relocRva; relocSize != 0 && block + 8 <= relocRva + relocSize;) {
        if (!inImage(block, 8)) break;
        uint32_t page, blockSize;
        std::memcpy(&page, base + block, 4);
        std::memcpy(&blockSize, base + block + 4, 4);
        // The size includes the 8-byte header. A smaller one is refused, as a size of zero would
        // keep the loop on the same block forever.
        if (blockSize < 8 || !inImage(block, blockSize)) {
            *error = "damaged relocation block";
            return nullptr;
        }
        for (uint32_t at = block + 8; at + 2 <= block + blockSize; at += 2) {
            uint16_t entry;
            std::memcpy(&entry, base + at, 2);
            // The top 4 bits are the type, the low 12 the offset in the page: 0x3123 with page
            // 0x2000 is type 3 at 0x2123.
            const uint32_t type = entry >> 12, target = page + (entry & 0xFFF);
            if (type == 0) continue;  // padding
            if (type != kImage.relocationType || !inImage(target, sizeof(uintptr_t))) {
                *error = "relocation of type " + std::to_string(type) + " at " + std::to_string(target);
                return nullptr;
            }
            uintptr_t value;  // an address as wide as the image's (and this build's)
            std::memcpy(&value, base + target, sizeof(value));
            value += delta;
            std::memcpy(base + target, &value, sizeof(value));
        }
        block += blockSize;
    }

    // Imports, by name only; every one missing is named.
    uint32_t importSize = 0;
    std::string missing;
    auto cString = [&](uint32_t rva) -> std::string {
        if (!inImage(rva, 1)) return {};
        const char* s = reinterpret_cast<const char*>(base + rva);
        return std::string(s, strnlen(s, imageSize - rva));
    };
    for (uint32_t d = directory(1, &importSize); importSize != 0 && inImage(d, 20); d += 20) {
        uint32_t fields[5];
        std::memcpy(fields, base + d, sizeof(fields));
        if (fields[3] == 0) break;  // the null descriptor ends the table
        const std::string dll = cString(fields[3]);
        // Without a lookup table the address table serves as both. That works because each entry
        // is read before the bound address overwrites it.
        uint32_t lookup = fields[0] != 0 ? fields[0] : fields[4];
        // Lookup and address entries are pointer wide; the top bit marks an ordinal.
        constexpr uintptr_t byOrdinal = uintptr_t(1) << (sizeof(uintptr_t) * 8 - 1);
        // The two tables advance together, also past an entry that is missing, so one load
        // collects all the unresolved names.
        for (uint32_t slot = fields[4]; inImage(lookup, sizeof(uintptr_t)) && inImage(slot, sizeof(uintptr_t));
             lookup += sizeof(uintptr_t), slot += sizeof(uintptr_t)) {
            uintptr_t thunk;
            std::memcpy(&thunk, base + lookup, sizeof(thunk));
            if (thunk == 0) break;
            if (thunk & byOrdinal) {
                missing += " " + dll + "!#" + std::to_string(thunk & 0xFFFF);
                continue;
            }
            // The entry is the RVA of a 2-byte hint followed by the name.
            const std::string name = cString(uint32_t(thunk) + 2);
            void* address = resolve(dll, name);
            if (address == nullptr) {
                missing += " " + dll + "!" + name;
                continue;
            }
            std::memcpy(base + slot, &address, sizeof(address));
        }
    }
    if (!missing.empty()) {
        *error = "imports the stand-in does not provide:" + missing;
        return nullptr;
    }

    // Protection as the sections ask: a write to a constant table faults.
    for (const Section& s : h.sections) {
        if (s.name.rfind(".debug", 0) == 0 || s.virtualSize == 0) continue;
        int protection = PROT_READ;
        if (s.characteristics & kSectionWrite) {
            protection |= PROT_WRITE;
            // Records the section's exact size, not the page-rounded range that mprotect gets.
            image->writable_.emplace_back(base + s.virtualAddress, s.virtualSize);
        }
        if (s.characteristics & kSectionExecute) protection |= PROT_EXEC;
        // Protection works on whole pages: a section at 0x3000 of size 0x1234 covers 0x3000 up to
        // 0x5000.
        const uint32_t begin = s.virtualAddress & ~0xFFFu;
        const uint32_t end = (s.virtualAddress + s.virtualSize + 0xFFFu) & ~0xFFFu;
        mprotect(base + begin, std::min(end, imageSize) - begin, protection);
    }

    image->functions_ = ReadFunctionSymbols(file, h);
    image->symbolSource_ = path;
    if (image->functions_.empty()) {
        const std::string debugPath = DebugLinkPath(file, h, path);
        Bytes debug;
        Headers dh;
        // Debug file problems do not fail the load; the image is then returned without function
        // names.
        std::string ignored;
        if (!debugPath.empty() && ReadFile(debugPath, debug) && ParseHeaders(debug, dh, &ignored)) {
            image->functions_ = ReadFunctionSymbols(debug, dh);
            image->symbolSource_ = debugPath;
        }
    }
    return image;
}

PeImage::~PeImage()
{
    if (base_ != nullptr) munmap(base_, size_);
}

bool PeImage::Contains(const void* address) const
{
    const uint8_t* p = static_cast<const uint8_t*>(address);
    return p >= base_ && p < base_ + size_;
}

void* PeImage::FunctionNamed(const std::string& name) const
{
    // Parameter lists are gone from the names, so overloads look alike; the one at the lowest
    // address is returned.
    for (const FunctionSymbol& f : functions_) {
        if (f.name == name) return base_ + f.rva;
    }
    return nullptr;
}

const FunctionSymbol* PeImage::FunctionAt(const void* address) const
{
    if (!Contains(address)) return nullptr;
    const uint32_t rva = uint32_t(static_cast<const uint8_t*>(address) - base_);
    // Finds the first function past the address, then steps back one. With functions at 0x1000 and
    // 0x1040, 0x103F belongs to the first, and 0xFFF gives null. The result points into
    // functions_, so it lives no longer than the image.
    auto after = std::upper_bound(functions_.begin(), functions_.end(), rva,
                                  [](uint32_t v, const FunctionSymbol& f) { return v < f.rva; });
    if (after == functions_.begin()) return nullptr;
    return &*std::prev(after);
}

}  // namespace loader
