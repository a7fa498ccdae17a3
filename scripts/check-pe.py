#!/usr/bin/env python3
"""Checks that bayercam.sys is a loadable kernel driver for x86 or x64 Windows.

Usage: check-pe.py --machine i386|amd64 --debug-file DEBUG --stream-def STREAM.def --nm NM
                   --objdump OBJDUMP --osslsigncode OSSLSIGNCODE --certificate CERT.pem
                   --inf BAYERCAM.inf DRIVER.sys DLL=IMPORT_LIBRARY...

PE32 i386 or PE32+ AMD64, native subsystem, entry point at DriverEntry, a
correct checksum, imports by name only from the kernel, the HAL, the USB
driver interface and the stream class driver, each one provided by the
import library given for its DLL (stream.sys: exactly the routines of the
.def), no TLS directory and an empty constructor list. The image is shipped
stripped: no symbol table or debug sections, and a debug link naming the
debug file beside it (DEBUG, whose symbol table the other checks read).
Unwind data as the platform has it: none on x86, a sorted function table
covering every compiled function on x64. No x87, MMX or AVX instruction
(SSE only). No floating point argument or result passed between the units
built without vector registers and those built with them (the debug file's
call sites). A signature that osslsigncode verifies against CERT. The INF
has models for the architecture and takes the image from its folder. NM and
OBJDUMP are the toolchain's, used to list what the import libraries provide
and to disassemble the image.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import zlib
from dataclasses import dataclass

KERNEL_DLLS = {"ntoskrnl.exe", "hal.dll", "usbd.sys", "stream.sys"}


@dataclass(frozen=True)
class Target:
    description: str
    machine: int
    magic: int
    entry: str  # the entry symbol as the linker names it
    constructors: str  # the linker's constructor list
    pointer: int  # bytes


TARGETS = {
    # stdcall: a leading _ and the argument bytes.
    "i386": Target("PE32 i386", 0x14C, 0x10B, "_DriverEntry@8", "___CTOR_LIST__", 4),
    "amd64": Target("PE32+ AMD64", 0x8664, 0x20B, "DriverEntry", "__CTOR_LIST__", 8),
}
IMAGE_SCN_MEM_EXECUTE = 0x20000000
COFF_FUNCTION = 0x20
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2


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
        wide = self.magic == 0x20B  # PE32+: a 64-bit image base, no BaseOfData
        self.pointer = 8 if wide else 4
        self.checksum_at = self.optional + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_at)[0]
        self.entry = struct.unpack_from("<I", data, self.optional + 16)[0]
        self.subsystem = struct.unpack_from("<H", data, self.optional + 68)[0]
        directories_at = self.optional + (108 if wide else 92)
        directories = struct.unpack_from("<I", data, directories_at)[0]
        self.directories = [struct.unpack_from("<II", data, directories_at + 4 + 8 * i)
                            for i in range(directories)]
        self.sections = []
        for i in range(sections):
            at = self.optional + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode()
            if name.startswith("/"):  # a long name, in the string table
                name = self.table_string(int(name[1:]))
            size, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            flags = struct.unpack_from("<I", data, at + 36)[0]
            self.sections.append((name, rva, max(size, raw_size), raw_at, flags))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def section(self, wanted):
        return next((s for s in self.sections if s[0] == wanted), None)

    def table_string(self, offset):
        start = self.symbols_at + 18 * self.symbol_count + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def offset(self, rva):
        for _, start, size, raw_at, _ in self.sections:
            if start <= rva < start + size:
                return rva - start + raw_at
        fail(f"RVA {rva:#x} is in no section")

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode()

    def word(self, rva, size=4):
        return int.from_bytes(self.data[self.offset(rva):self.offset(rva) + size], "little")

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
        """COFF symbols defined in a section: {name: (RVA, is a function)}."""
        found = {}
        i = 0
        while i < self.symbol_count:
            at = self.symbols_at + 18 * i
            raw = self.data[at:at + 8]
            value, section, kind, _, aux = struct.unpack_from("<IhHBB", self.data, at + 8)
            if raw[:4] == b"\0\0\0\0":
                name = self.table_string(struct.unpack_from("<I", raw, 4)[0])
            else:
                name = raw.rstrip(b"\0").decode()
            if section > 0:
                found[name] = (self.sections[section - 1][1] + value, kind == COFF_FUNCTION)
            i += 1 + aux
        return found

    def imports(self):
        """{dll: [routine names]}; an import by ordinal fails the check."""
        rva, size = self.directory(1)
        by_ordinal = 1 << (8 * self.pointer - 1)
        result = {}
        while size:
            lookup, _, _, name, address = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if name == 0:
                break
            routines = result.setdefault(self.string(name), [])
            entry = lookup or address
            while (thunk := self.word(entry, self.pointer)) != 0:
                if thunk & by_ordinal:
                    fail(f"{self.string(name)}: import by ordinal {thunk & 0xFFFF}")
                routines.append(self.string(thunk + 2))
                entry += self.pointer
            rva += 20
        return result


def provided_by_library(nm, library):
    """Routine names an import library provides, with and without the @N."""
    listing = subprocess.run([nm, "--defined-only", library], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in listing.splitlines():
        symbol = line.split()[-1] if line.strip() else ""
        if symbol.startswith("__imp_"):
            # x86 C and stdcall names carry a leading _, fastcall ones an @;
            # a library made without --kill-at imports the decorated name.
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


def check_imports(image, stream_def, nm, libraries):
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
    return imports


def check_stripped(image, debug_path):
    """No symbols or debug sections; a debug link to the debug file (name and CRC)."""
    if image.symbol_count:
        fail(f"the image carries a symbol table ({image.symbol_count} symbols): ship it stripped")
    debug_sections = [name for name, *_ in image.sections if name.startswith(".debug")]
    if debug_sections:
        fail(f"the image carries debug sections {debug_sections}")
    link = image.section(".gnu_debuglink")
    if link is None:
        fail("the image has no debug link to its debug file")
    _, _, _, raw_at, _ = link
    name = image.data[raw_at:image.data.index(b"\0", raw_at)].decode()
    crc_at = raw_at + (len(name) + 4) // 4 * 4
    crc = struct.unpack_from("<I", image.data, crc_at)[0]
    debug_data = open(debug_path, "rb").read()
    if name != os.path.basename(debug_path) or crc != zlib.crc32(debug_data):
        fail(f"the debug link ({name}, CRC {crc:#x}) does not name {debug_path} (CRC {zlib.crc32(debug_data):#x})")


def is_import_thunk(image, rva):
    """The linker's jump through the import address table (jmp *[rip+n] or *[n])."""
    return image.data[image.offset(rva):image.offset(rva) + 2] == b"\xff\x25"


def check_unwind_data(image, target, symbols):
    """x86 unwinds with no tables: none may be present. x64 walks the stack and
    dispatches exceptions by its function table (.pdata): every function that
    calls or allocates stack needs an entry, and GCC gives every compiled
    function one; only the import thunks, plain jumps, have none."""
    table_rva, table_size = image.directory(3)
    if target.machine == TARGETS["i386"].machine:
        present = [name for name, *_ in image.sections if name in (".eh_frame", ".pdata", ".xdata")]
        if present or table_size:
            fail(f"unwind data on x86, where nothing reads it: {present or 'an exception directory'}")
        return "no unwind data"
    if not table_size or table_size % 12:
        fail(f"no function table (exception directory of {table_size} bytes)")
    entries = [struct.unpack_from("<III", image.data, image.offset(table_rva) + 12 * i)
               for i in range(table_size // 12)]
    executable = [(start, start + size) for _, start, size, _, flags in image.sections
                  if flags & IMAGE_SCN_MEM_EXECUTE]
    previous_end = 0
    for begin, end, unwind in entries:
        if begin < previous_end or end <= begin:
            fail(f"function table entry {begin:#x}-{end:#x} is out of order or empty")
        if not any(low <= begin and end <= high for low, high in executable):
            fail(f"function table entry {begin:#x}-{end:#x} is outside the code")
        if image.word(unwind, 1) & 7 not in (1, 2):
            fail(f"unwind information at {unwind:#x} has version {image.word(unwind, 1) & 7}")
        previous_end = end
    begins = {begin for begin, _, _ in entries}
    uncovered = sorted(name for name, (rva, function) in symbols.items()
                       if function and rva not in begins and not is_import_thunk(image, rva))
    if uncovered:
        fail(f"functions without unwind data: {uncovered[:10]}")
    return f"{len(entries)} unwind entries"


# Prefixes objdump prints before the mnemonic.
PREFIXES = {"lock", "rep", "repz", "repe", "repnz", "repne", "data16", "addr32", "cs", "ds", "es", "fs", "gs",
            "ss", "notrack", "bnd"}


def check_instruction_set(objdump, driver):
    """SSE only: x87 and MMX are not for x64 kernel code at all, and x86 builds
    its floating point as SSE too; AVX would need the extended state saved."""
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", driver], check=True, capture_output=True,
                             text=True).stdout
    found = set()
    for line in listing.splitlines():
        parts = line.split("\t")
        if len(parts) < 2 or not parts[0].strip().endswith(":"):
            continue
        tokens = [t for t in parts[1].split() if t not in PREFIXES and not t.startswith("rex")]
        if not tokens:
            continue
        mnemonic = tokens[0]
        if mnemonic.startswith("f") or mnemonic == "emms" or re.search(r"%(st|mm\d|ymm|zmm)", parts[1]):
            found.add(parts[1].strip())
    if found:
        fail(f"x87, MMX or AVX instructions in the image: {sorted(found)[:10]}")


DIE = re.compile(r"^\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: \d+ \((DW_TAG_\w+)\)")
ATTRIBUTE = re.compile(r"^\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*: (.*)$")
REFERENCE = re.compile(r"<0x([0-9a-f]+)>")


def read_dies(objdump, debug_file):
    """The debug file's DWARF entries by offset: tag, attributes, the unit's
    offset and the children's offsets."""
    listing = subprocess.run([objdump, "--dwarf=info", debug_file], check=True, capture_output=True,
                             text=True).stdout
    dies, path, unit = {}, [], None
    current = None
    for line in listing.splitlines():
        if m := DIE.match(line):
            depth, offset, tag = int(m[1]), int(m[2], 16), m[3]
            if depth == 0:
                unit = offset
            del path[depth:]
            current = {"tag": tag, "attrs": {}, "unit": unit, "children": []}
            if path:
                dies[path[-1]]["children"].append(offset)
            dies[offset] = current
            path.append(offset)
        elif current is not None and (m := ATTRIBUTE.match(line)):
            current["attrs"][m[1]] = m[2].strip()
    return dies


def check_float_arguments(objdump, debug_file):
    """No floating point value is passed or returned between code built
    without vector registers (-mgeneral-regs-only) and code built with them:
    GCC then puts it in a general register on one side and reads a vector
    register on the other, without a word (on x64 a double argument belongs
    in XMM0-XMM3). Such a value goes by reference."""
    dies = read_dies(objdump, debug_file)

    def reference(die, attribute):
        m = REFERENCE.search(die["attrs"].get(attribute, ""))
        return dies.get(int(m[1], 16)) if m else None

    def is_float(die):
        while die is not None and die["tag"] in ("DW_TAG_typedef", "DW_TAG_const_type", "DW_TAG_volatile_type"):
            die = reference(die, "DW_AT_type")
        return die is not None and die["tag"] == "DW_TAG_base_type" and "(float)" in die["attrs"].get(
            "DW_AT_encoding", "")

    def general(unit):
        return "-mgeneral-regs-only" in dies[unit]["attrs"].get("DW_AT_producer", "")

    def declaration(die):  # the declaration a definition completes, or the die itself
        while die is not None and (spec := reference(die, "DW_AT_specification") or reference(
                die, "DW_AT_abstract_origin")) is not None:
            die = spec
        return die

    def linkage_name(die):
        die = declaration(die)
        return die["attrs"].get("DW_AT_linkage_name", die["attrs"].get("DW_AT_name", "?")).split(": ")[-1]

    # Which kind of unit defines each function.
    defined_general = {}
    for die in dies.values():
        if die["tag"] == "DW_TAG_subprogram" and "DW_AT_low_pc" in die["attrs"]:
            defined_general[linkage_name(die)] = general(die["unit"])
    crossings = set()
    for die in dies.values():
        if die["tag"] not in ("DW_TAG_call_site", "DW_TAG_GNU_call_site"):
            continue
        callee = reference(die, "DW_AT_call_origin") or reference(die, "DW_AT_abstract_origin")
        if callee is None or callee["tag"] != "DW_TAG_subprogram":
            continue
        name = linkage_name(callee)
        if defined_general.get(name, general(die["unit"])) == general(die["unit"]):
            continue
        callee = declaration(callee)
        parameters = [dies[c] for c in callee["children"] if dies[c]["tag"] == "DW_TAG_formal_parameter"]
        if is_float(reference(callee, "DW_AT_type")) or any(is_float(reference(p, "DW_AT_type")) for p in parameters):
            crossings.add(name)
    if crossings:
        fail("a floating point argument or result crosses between units built with and without vector registers "
             f"(pass it by reference): {sorted(crossings)}")


def check_certificate(image):
    """A certificate table at the end of the file, holding one PKCS#7 signature."""
    at, size = image.directory(4)  # a file offset, not an RVA
    if not size:
        fail("the image is not signed (no certificate table)")
    if at + size != len(image.data):
        fail("the certificate table does not end the file")
    length, revision, kind = struct.unpack_from("<IHH", image.data, at)
    if kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA or length > size:
        fail(f"the certificate table holds no PKCS#7 signature (type {kind}, revision {revision:#x})")


def check_signature(osslsigncode, driver, certificate):
    """The signature verifies against the build's test certificate."""
    verify = subprocess.run([osslsigncode, "verify", "-CAfile", certificate, "-in", driver], capture_output=True,
                            text=True)
    if verify.returncode != 0:
        output = (verify.stdout + verify.stderr).splitlines()
        reasons = [line.strip() for line in output if re.search(r"error|mismatch", line, re.I)]
        fail(f"the signature does not verify against {certificate}: {'; '.join(reasons)}")


# The INF's name of each architecture: its models decoration and source folder.
INF_ARCHITECTURES = {"i386": ("NTx86", "x86"), "amd64": ("NTamd64", "amd64")}


def inf_sections(path):
    """{section name (lower case): [lines]}, comments dropped."""
    sections = {}
    current = None
    for line in open(path, encoding="ascii"):
        line = line.split(";")[0].strip()
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1].lower(), [])
        elif line and current is not None:
            current.append(line)
    return sections


def check_inf(inf, machine, driver):
    """The one INF installs this architecture: its models and its copy of the image."""
    decoration, folder = INF_ARCHITECTURES[machine]
    sections = inf_sections(inf)
    name = os.path.basename(driver)
    manufacturers = [line.split("=", 1)[1].split(",") for line in sections.get("manufacturer", [])]
    models = [m[0].strip() for m in manufacturers if decoration.lower() in (d.strip().lower() for d in m[1:])]
    if not models or not sections.get(f"{models[0]}.{decoration}".lower()):
        fail(f"{inf}: no {decoration} models for this image")
    files = [line.replace(" ", "") for line in sections.get(f"sourcedisksfiles.{folder}", [])]
    if not any(line.startswith(f"{name}=") and line.endswith(f",{folder}") for line in files):
        fail(f"{inf}: [SourceDisksFiles.{folder}] does not take {name} from the {folder} folder")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--machine", choices=TARGETS, required=True)
    parser.add_argument("--debug-file", required=True)
    parser.add_argument("--stream-def", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--osslsigncode", required=True)
    parser.add_argument("--certificate", required=True, help="the test certificate the image is signed with")
    parser.add_argument("--inf", required=True, help="the INF that installs the image")
    parser.add_argument("driver")
    parser.add_argument("libraries", nargs="*", metavar="DLL=IMPORT_LIBRARY")
    args = parser.parse_args()
    target = TARGETS[args.machine]
    libraries = dict(arg.split("=", 1) for arg in args.libraries)
    image = Image(open(args.driver, "rb").read())
    symbols = Image(open(args.debug_file, "rb").read()).symbols()

    if image.machine != target.machine or image.magic != target.magic:
        fail(f"not a {target.description} image (machine {image.machine:#x}, magic {image.magic:#x})")
    check_stripped(image, args.debug_file)
    if image.subsystem != 1:
        fail(f"subsystem {image.subsystem}, not native (1)")
    if image.checksum != image.computed_checksum():
        fail(f"checksum {image.checksum:#x} in the header, {image.computed_checksum():#x} computed")
    if image.entry == 0 or image.entry != symbols.get(target.entry, (None,))[0]:
        fail(f"entry point {image.entry:#x} is not {target.entry}")
    if image.directory(9) != (0, 0):
        fail("the image has a TLS directory")
    if any(name in (".tls", ".CRT") for name, *_ in image.sections):
        fail("the image has runtime sections (.tls or .CRT)")
    # The linker's constructor list: a -1 marker, the constructors, a 0.
    ctors = symbols.get(target.constructors)
    if ctors is not None:
        marker = image.word(ctors[0], target.pointer)
        if marker != (1 << 8 * target.pointer) - 1 or image.word(ctors[0] + target.pointer, target.pointer) != 0:
            fail("the constructor list is not empty: a global needs code at load time")
    unwind = check_unwind_data(image, target, symbols)
    check_instruction_set(args.objdump, args.driver)
    check_float_arguments(args.objdump, args.debug_file)
    imports = check_imports(image, args.stream_def, args.nm, libraries)
    check_certificate(image)
    check_signature(args.osslsigncode, args.driver, args.certificate)
    check_inf(args.inf, args.machine, args.driver)
    count = sum(len(r) for r in imports.values())
    print(f"check-pe: {args.driver}: {target.description} native driver, entry DriverEntry, "
          f"checksum {image.checksum:#x}, {count} imports from {', '.join(sorted(imports))}, stripped "
          f"(debug file {os.path.basename(args.debug_file)}), {unwind}, SSE only, no floating point across units, signed, in the INF")


if __name__ == "__main__":
    main()
