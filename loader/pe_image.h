// A Windows kernel image of this build's architecture (PE32 i386 in the
// 32-bit build, PE32+ AMD64 in the 64-bit one) mapped into this process as
// the platform's loader maps it: sections at their addresses, base relocations
// applied, every import bound by name. The caller names each import's
// address; an import it does not provide fails the load, naming it.
// Function names come from the image's COFF symbol table, or from the
// debug file its .gnu_debuglink section names (beside the image) when the
// image is stripped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace loader {

struct FunctionSymbol {
    uint32_t rva;
    std::string name;  // demangled, without its parameter list
};

class PeImage {
public:
    // Returns the address bound to `name` imported from `dll` (compared
    // without case), or null when there is none.
    using Resolver = std::function<void*(const std::string& dll, const std::string& name)>;

    // Null with *error set when the file is not an image of this build's
    // architecture (the machine named), a
    // relocation is of a kind the image should not have, or imports are
    // missing (all of them named).
    static std::unique_ptr<PeImage> Load(const std::string& path, const Resolver& resolve, std::string* error);
    ~PeImage();
    PeImage(const PeImage&) = delete;
    PeImage& operator=(const PeImage&) = delete;

    uint8_t* Base() const { return base_; }
    uint32_t Size() const { return size_; }
    void* EntryPoint() const { return base_ + entryRva_; }
    bool Contains(const void* address) const;
    // The function symbol at or before the address, or null (outside the
    // image, or no symbols).
    const FunctionSymbol* FunctionAt(const void* address) const;
    const std::vector<FunctionSymbol>& Functions() const { return functions_; }
    // The address of the function of that name, or null.
    void* FunctionNamed(const std::string& name) const;
    // Where the symbols came from: the image itself or the debug file's path.
    const std::string& SymbolSource() const { return symbolSource_; }
    // The sections the image may write (its data, zeroed data, import
    // table), as mapped.
    const std::vector<std::span<uint8_t>>& WritableSections() const { return writable_; }

private:
    PeImage() = default;
    uint8_t* base_ = nullptr;
    uint32_t size_ = 0;
    uint32_t entryRva_ = 0;
    std::vector<FunctionSymbol> functions_;  // by rva
    std::string symbolSource_;
    std::vector<std::span<uint8_t>> writable_;
};

}  // namespace loader
