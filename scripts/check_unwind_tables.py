#!/usr/bin/env python3
"""Fails when a linked program has code that an exception cannot unwind through.

An exception finds each frame's unwinding rules (its FDE) through the search table of the
program's .eh_frame_hdr: one entry per start address, looked up by binary search. GCC writes a
zero-length FDE for an empty cold part of a function (hot/cold splitting at -O2), and such an
empty part takes no room, so it starts where the next function's code starts. The linker keeps
one table entry per address; when it keeps the empty FDE (lld 14 keeps the first it meets), the
real function behind it has no entry, and any exception thrown through that function ends the
program in std::terminate, however many handlers wait above it. Which function is hit depends
on how the compiler laid out and the linker placed its sections: a change of debug information,
of unity batches or of one unrelated file moves it.

The build turns hot/cold splitting off (CMakeLists.txt), which removes the empty cold parts;
this check proves, on each program built, that every FDE with code is reachable through the
search table, whatever made a zero-length one.

Usage: check_unwind_tables.py [--self-test] PATH...   each PATH an ELF file or a build folder
(every ELF executable and shared object below it is checked). Exit 0 when clean, 1 with each
unreachable FDE (its address and length), 2 on a file that cannot be read.
"""
import os
import struct
import sys

DW_EH_PE_omit = 0xFF
DW_EH_PE_absptr = 0x00
DW_EH_PE_uleb128 = 0x01
DW_EH_PE_udata2 = 0x02
DW_EH_PE_udata4 = 0x03
DW_EH_PE_udata8 = 0x04
DW_EH_PE_sleb128 = 0x09
DW_EH_PE_sdata2 = 0x0A
DW_EH_PE_sdata4 = 0x0B
DW_EH_PE_sdata8 = 0x0C
DW_EH_PE_pcrel = 0x10
DW_EH_PE_datarel = 0x30


class Unreadable(Exception):
    pass


def uleb(data, pos):
    result = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return result, pos


def sleb(data, pos):
    result = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            if byte & 0x40:
                result -= 1 << shift
            return result, pos


FIXED = {
    DW_EH_PE_absptr: "<Q",
    DW_EH_PE_udata2: "<H",
    DW_EH_PE_udata4: "<I",
    DW_EH_PE_udata8: "<Q",
    DW_EH_PE_sdata2: "<h",
    DW_EH_PE_sdata4: "<i",
    DW_EH_PE_sdata8: "<q",
}


def read_encoded(data, pos, encoding, address, data_base=0, apply_base=True):
    """Reads one pointer of `encoding` at data[pos], which lies at `address` when loaded.
    Returns (value, next position)."""
    form = encoding & 0x0F
    if form == DW_EH_PE_uleb128:
        value, end = uleb(data, pos)
    elif form == DW_EH_PE_sleb128:
        value, end = sleb(data, pos)
    elif form in FIXED:
        size = struct.calcsize(FIXED[form])
        (value,) = struct.unpack_from(FIXED[form], data, pos)
        end = pos + size
    else:
        raise Unreadable("pointer encoding 0x%x" % encoding)
    if apply_base:
        base = encoding & 0x70
        if base == DW_EH_PE_pcrel:
            value += address
        elif base == DW_EH_PE_datarel:
            value += data_base
        elif base != 0:
            raise Unreadable("pointer base 0x%x" % encoding)
    return value & 0xFFFFFFFFFFFFFFFF, end


def sections(image):
    """The ELF64 little-endian file's sections by name: (address, offset, size). `image`
    reads at an offset: read(offset, size) gives the bytes there."""
    ident = image(0, 64)
    if ident[:4] != b"\x7fELF" or ident[4] != 2 or ident[5] != 1:
        raise Unreadable("not a 64-bit little-endian ELF file")
    (shoff,) = struct.unpack_from("<Q", ident, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", ident, 0x3A)
    table = image(shoff, shnum * shentsize)
    headers = []
    for i in range(shnum):
        name, _type, _flags, addr, offset, size = struct.unpack_from("<IIQQQQ", table, i * shentsize)
        headers.append((name, addr, offset, size))
    names = image(headers[shstrndx][2], headers[shstrndx][3])
    out = {}
    for name, addr, offset, size in headers:
        out[names[name:names.index(b"\0", name)].decode()] = (addr, offset, size)
    return out


def fdes(frame, frame_address):
    """Every FDE of an .eh_frame section: (address of the FDE, start, length)."""
    cies = {}
    pos = 0
    while pos + 4 <= len(frame):
        record = pos
        (length,) = struct.unpack_from("<I", frame, pos)
        pos += 4
        if length == 0:
            break  # the terminator
        if length == 0xFFFFFFFF:
            (length,) = struct.unpack_from("<Q", frame, pos)
            pos += 8
        body = pos
        end = body + length
        (cie_pointer,) = struct.unpack_from("<I", frame, pos)
        if cie_pointer == 0:
            cies[record] = cie_encoding(frame, pos + 4)
        else:
            cie = body - cie_pointer
            if cie not in cies:
                raise Unreadable("FDE at 0x%x names no CIE" % (frame_address + record))
            encoding = cies[cie]
            at = pos + 4
            start, at = read_encoded(frame, at, encoding, frame_address + at)
            size, _ = read_encoded(frame, at, encoding & 0x0F, frame_address + at,
                                   apply_base=False)
            yield frame_address + record, start, size
        pos = end


def cie_encoding(frame, pos):
    """The pointer encoding that a CIE gives its FDEs (its "R" augmentation)."""
    version = frame[pos]
    pos += 1
    end = frame.index(b"\0", pos)
    augmentation = frame[pos:end].decode()
    pos = end + 1
    if "eh" in augmentation:
        pos += 8
    _, pos = uleb(frame, pos)  # code alignment
    _, pos = sleb(frame, pos)  # data alignment
    if version == 1:
        pos += 1
    else:
        _, pos = uleb(frame, pos)  # return register
    encoding = DW_EH_PE_absptr
    if augmentation.startswith("z"):
        _, pos = uleb(frame, pos)
        for letter in augmentation[1:]:
            if letter == "R":
                encoding = frame[pos]
                pos += 1
            elif letter == "L":
                pos += 1
            elif letter == "P":
                personality_encoding = frame[pos]
                _, pos = read_encoded(frame, pos + 1, personality_encoding, 0, apply_base=False)
            elif letter in "SBG":
                pass
            else:
                raise Unreadable("CIE augmentation %r" % augmentation)
    return encoding


def search_table(header, header_address):
    """The .eh_frame_hdr search table: {start address: FDE address}."""
    version, frame_encoding, count_encoding, table_encoding = header[:4]
    if version != 1:
        raise Unreadable(".eh_frame_hdr version %d" % version)
    pos = 4
    _, pos = read_encoded(header, pos, frame_encoding, header_address + pos)
    if count_encoding == DW_EH_PE_omit or table_encoding == DW_EH_PE_omit:
        return {}
    count, pos = read_encoded(header, pos, count_encoding, header_address + pos)
    table = {}
    for _ in range(count):
        start, pos = read_encoded(header, pos, table_encoding, header_address + pos, header_address)
        fde, pos = read_encoded(header, pos, table_encoding, header_address + pos, header_address)
        table[start] = fde
    return table


def unreachable_fdes(image):
    """The FDEs with code that the search table does not lead to: [(start, length, the FDE
    the table names at that start or None, that FDE's length)]. `image` as for sections()."""
    found = sections(image)
    if ".eh_frame" not in found or ".eh_frame_hdr" not in found:
        return []
    frame_address, frame_offset, frame_size = found[".eh_frame"]
    header_address, header_offset, header_size = found[".eh_frame_hdr"]
    table = search_table(image(header_offset, header_size), header_address)
    records = list(fdes(image(frame_offset, frame_size), frame_address))
    lengths = {record: size for record, _, size in records}
    bad = []
    for record, start, size in records:
        if size == 0:
            continue
        named = table.get(start)
        if named != record:
            bad.append((start, size, named, lengths.get(named)))
    return bad


def reader(file):
    def read(offset, size):
        file.seek(offset)
        data = file.read(size)
        if len(data) != size:
            raise Unreadable("the file ends inside a section")
        return data
    return read


def elf_files(path):
    if os.path.isfile(path):
        yield path
        return
    for folder, subfolders, files in os.walk(path):
        subfolders[:] = [d for d in subfolders if d != "CMakeFiles"]
        for name in files:
            full = os.path.join(folder, name)
            if name.endswith((".o", ".a")) or os.path.islink(full):
                continue
            if not (os.access(full, os.X_OK) or ".so" in name):
                continue
            with open(full, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield full


def check(paths):
    status = 0
    checked = 0
    for path in paths:
        for file in elf_files(path):
            try:
                with open(file, "rb") as f:
                    bad = unreachable_fdes(reader(f))
            except (Unreadable, struct.error, IndexError, ValueError, OSError) as error:
                print("%s: cannot read its unwinding tables: %s" % (file, error))
                return 2
            checked += 1
            for start, size, named, named_size in bad:
                status = 1
                shadow = ("an FDE of length %d" % named_size) if named is not None else "nothing"
                print("%s: code at 0x%x (%d bytes) cannot be unwound: the search table names %s "
                      "at that address" % (file, start, size, shadow))
    if status:
        print("An exception thrown through that code ends the program in std::terminate. "
              "See the top of scripts/check_unwind_tables.py.")
    elif checked == 0:
        print("no ELF programs found in %s" % " ".join(paths))
        return 2
    return status


def self_test():
    """Builds a program whose unwinding a zero-length FDE breaks, with the build's own
    compiler and linker, and checks that it is found; a build without lld is skipped."""
    import shutil
    import subprocess
    import tempfile

    compiler = shutil.which("g++")
    if not compiler:
        print("self-test skipped: no g++")
        return 0
    # Assembly so the layout does not hang on one compiler's choices: an empty function
    # with an FDE, then the real one right after it at the same address.
    source = r"""
        .text
        .globl empty_then_real
        .type empty_part, @function
empty_part:
        .cfi_startproc
        .cfi_endproc
        .size empty_part, 0
        .type empty_then_real, @function
empty_then_real:
        .cfi_startproc
        ret
        .cfi_endproc
        .size empty_then_real, .-empty_then_real
"""
    main = "extern \"C\" void empty_then_real(); int main() { empty_then_real(); }\n"
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "parts.s"), "w") as f:
            f.write(source)
        with open(os.path.join(folder, "main.cpp"), "w") as f:
            f.write(main)
        results = {}
        for linker in ("lld", "bfd"):
            out = os.path.join(folder, "program-" + linker)
            built = subprocess.run(
                [compiler, "-fuse-ld=" + linker, "-o", out, os.path.join(folder, "main.cpp"),
                 os.path.join(folder, "parts.s")], capture_output=True, text=True)
            if built.returncode != 0:
                continue
            with open(out, "rb") as f:
                results[linker] = unreachable_fdes(reader(f))
        if "lld" in results and not results["lld"]:
            print("self-test: the shadowed FDE under lld was not found")
            return 1
        if "bfd" in results and results["bfd"]:
            print("self-test: GNU ld's table was reported though it is whole")
            return 1
    print("self-test passed (%s)" % ", ".join(sorted(results)) if results else
          "self-test skipped: nothing linked")
    return 0


def main(argv):
    if argv and argv[0] == "--self-test":
        status = self_test()
        if status or len(argv) == 1:
            return status
        argv = argv[1:]
    if not argv:
        print(__doc__)
        return 2
    return check(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
