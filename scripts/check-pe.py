#!/usr/bin/env python3
"""Checks that bayercam.sys is a loadable 32-bit kernel driver.

Usage: check-pe.py DRIVER.sys STREAM.def NM DLL=IMPORT_LIBRARY...

Machine i386, native subsystem, entry point at DriverEntry (stdcall), a
correct checksum, imports by name only from the kernel, the HAL, the USB
driver interface and the stream class driver, each one provided by the
import library given for its DLL (stream.sys: exactly the routines of the
.def), no TLS directory and an empty constructor list. NM is the
toolchain's nm, used to list what the import libraries provide.
"""
import struct
import subprocess
import sys

KERNEL_DLLS = {"ntoskrnl.exe", "hal.dll", "usbd.sys", "stream.sys"}


def fail(message):
    sys.exit(f"check-pe: {message}")


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            fail("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            fail("no PE signature")
        coff = pe + 4
        (self.machine, sections, _, self.symbols_at, self.symbol_count, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, coff)
        self.optional = coff + 20
        self.magic = struct.unpack_from("<H", data, self.optional)[0]
        self.checksum_at = self.optional + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_at)[0]
        self.entry = struct.unpack_from("<I", data, self.optional + 16)[0]
        self.image_base = struct.unpack_from("<I", data, self.optional + 28)[0]
        self.subsystem = struct.unpack_from("<H", data, self.optional + 68)[0]
        directories = struct.unpack_from("<I", data, self.optional + 92)[0]
        self.directories = [struct.unpack_from("<II", data, self.optional + 96 + 8 * i)
                            for i in range(directories)]
        self.sections = []
        for i in range(sections):
            at = self.optional + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode()
            size, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            flags = struct.unpack_from("<I", data, at + 36)[0]
            self.sections.append((name, rva, max(size, raw_size), raw_at, flags))

    def offset(self, rva):
        for _, start, size, raw_at, _ in self.sections:
            if start <= rva < start + size:
                return rva - start + raw_at
        fail(f"RVA {rva:#x} is in no section")

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode()

    def word(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def computed_checksum(self):
        padded = self.data + b"\0" * (len(self.data) % 2)
        total = 0
        for i, (half,) in enumerate(struct.iter_unpack("<H", padded)):
            if i * 2 in (self.checksum_at, self.checksum_at + 2):
                continue
            total += half
            total = (total & 0xFFFF) + (total >> 16)
        return (total & 0xFFFF) + len(self.data)

    def symbols(self):
        """COFF symbol names and their RVAs (defined symbols of a section)."""
        table = self.symbols_at
        strings = table + 18 * self.symbol_count
        found = {}
        i = 0
        while i < self.symbol_count:
            at = table + 18 * i
            raw = self.data[at:at + 8]
            value, section, _, _, aux = struct.unpack_from("<IhHBB", self.data, at + 8)
            if raw[:4] == b"\0\0\0\0":
                start = strings + struct.unpack_from("<I", raw, 4)[0]
                name = self.data[start:self.data.index(b"\0", start)].decode()
            else:
                name = raw.rstrip(b"\0").decode()
            if section > 0:
                found[name] = self.sections[section - 1][1] + value
            i += 1 + aux
        return found

    def imports(self):
        """{dll: [routine names]}; an import by ordinal fails the check."""
        rva, size = self.directories[1]
        result = {}
        while size:
            lookup, _, _, name, address = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if name == 0:
                break
            routines = result.setdefault(self.string(name), [])
            entry = lookup or address
            while (thunk := self.word(entry)) != 0:
                if thunk & 0x80000000:
                    fail(f"{self.string(name)}: import by ordinal {thunk & 0xFFFF}")
                routines.append(self.string(thunk + 2))
                entry += 4
            rva += 20
        return result


def provided_by_library(nm, library):
    """Routine names an import library provides, with and without the @N."""
    listing = subprocess.run([nm, "--defined-only", library], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in listing.splitlines():
        symbol = line.split()[-1] if line.strip() else ""
        if symbol.startswith("__imp_"):
            # C and stdcall names carry a leading _, fastcall ones an @; a
            # library made without --kill-at imports the decorated name.
            name = symbol[len("__imp_"):]
            names.add(name)
            name = name[1:] if name[:1] in ("_", "@") else name
            names.add(name)
            names.add(name.split("@")[0])
    return names


def def_exports(path):
    names = []
    in_exports = False
    for line in open(path):
        line = line.split(";")[0].strip()
        if line == "EXPORTS":
            in_exports = True
        elif in_exports and line:
            names.append(line.split("@")[0])
    return names


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    driver, stream_def, nm = sys.argv[1:4]
    libraries = dict(arg.split("=", 1) for arg in sys.argv[4:])
    image = Image(open(driver, "rb").read())

    if image.machine != 0x14C or image.magic != 0x10B:
        fail(f"not a PE32 i386 image (machine {image.machine:#x}, magic {image.magic:#x})")
    if image.subsystem != 1:
        fail(f"subsystem {image.subsystem}, not native (1)")
    if image.checksum != image.computed_checksum():
        fail(f"checksum {image.checksum:#x} in the header, {image.computed_checksum():#x} computed")
    symbols = image.symbols()
    if image.entry == 0 or image.entry != symbols.get("_DriverEntry@8"):
        fail(f"entry point {image.entry:#x} is not DriverEntry (stdcall, 8 bytes of arguments)")
    if len(image.directories) > 9 and image.directories[9] != (0, 0):
        fail("the image has a TLS directory")
    if any(name in (".tls", ".CRT") for name, *_ in image.sections):
        fail("the image has runtime sections (.tls or .CRT)")
    # The linker's constructor list: a -1 marker, the constructors, a 0.
    ctors = symbols.get("___CTOR_LIST__")
    if ctors is not None and (image.word(ctors) != 0xFFFFFFFF or image.word(ctors + 4) != 0):
        fail("the constructor list is not empty: a global needs code at load time")

    imports = image.imports()
    stream_routines = def_exports(stream_def)
    for dll, routines in imports.items():
        key = dll.lower()
        if key not in KERNEL_DLLS:
            fail(f"imports from {dll}, which a kernel driver cannot load")
        if key == "stream.sys":
            if sorted(routines) != sorted(stream_routines):
                fail(f"stream.sys imports {sorted(routines)} differ from the .def {sorted(stream_routines)}")
            continue
        library = next((path for name, path in libraries.items() if name.lower() == key), None)
        if library is None:
            fail(f"no import library given for {dll}")
        missing = set(routines) - provided_by_library(nm, library)
        if missing:
            fail(f"{dll}: {sorted(missing)} not provided by {library}")
    count = sum(len(r) for r in imports.values())
    print(f"check-pe: {driver}: PE32 i386 native driver, entry DriverEntry, checksum {image.checksum:#x}, "
          f"{count} imports from {', '.join(sorted(imports))}")


if __name__ == "__main__":
    main()
