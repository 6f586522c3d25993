#!/usr/bin/python3
"""Reference derivation of the device-bound vault keys, written apart from the program so the
tests can check the program against it: BLAKE2b from Python's hashlib, XSalsa20-Poly1305 from
PyNaCl, the processor identification from the cpuid instruction itself.

    oracle.py ROOT [--serial TEXT] seal current|legacy PLAIN VAULT
    oracle.py ROOT [--serial TEXT] open current|legacy VAULT PLAIN
    oracle.py ROOT processor SIGNATURE BRAND DIGEST

ROOT is the appliance's root directory; the serial number, the interface count, the address
lines and /proc/cpuinfo are read below it. --serial replaces the serial-number text (the
cluster's serial number). seal encrypts the 496 bytes of PLAIN into the 512-byte VAULT; open
decrypts VAULT into PLAIN and exits 1 when it does not decrypt with that key. processor writes
the 16-byte processor digest of a given identification: SIGNATURE is the value of cpuid leaf 1,
EAX (decimal), BRAND a file with the 48 register bytes of leaves 0x80000002-0x80000004.
"""

import argparse
import ctypes
import hashlib
import mmap
import os
import sys

import nacl.exceptions
import nacl.secret

# x86-64 System V: void f(uint32_t leaf, uint32_t out[4]) storing EAX, EBX, ECX, EDX of cpuid.
_CPUID_CODE = bytes([
    0x53,              # push rbx
    0x89, 0xF8,        # mov eax, edi
    0x31, 0xC9,        # xor ecx, ecx
    0x0F, 0xA2,        # cpuid
    0x89, 0x06,        # mov [rsi], eax
    0x89, 0x5E, 0x04,  # mov [rsi+4], ebx
    0x89, 0x4E, 0x08,  # mov [rsi+8], ecx
    0x89, 0x56, 0x0C,  # mov [rsi+12], edx
    0x5B,              # pop rbx
    0xC3,              # ret
])
_code_page = None


def cpuid(leaf):
    global _code_page
    if _code_page is None:
        _code_page = mmap.mmap(-1, mmap.PAGESIZE,
                               prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
        _code_page.write(_CPUID_CODE)
    address = ctypes.addressof(ctypes.c_char.from_buffer(_code_page))
    function = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32))(address)
    regs = (ctypes.c_uint32 * 4)()
    function(leaf, regs)
    return list(regs)


def b2b(data, size):
    return hashlib.blake2b(data, digest_size=size).digest()


def read(root, path):
    with open(os.path.join(root, path.lstrip("/")), "rb") as f:
        return f.read()


def serial_text(root, override):
    if override is not None:
        return override.encode()[:35]
    text = read(root, "/proc/sys/kernel/nimb_serial")[:35].split(b"\0")[0]
    return text[:-1] if text.endswith(b"\n") else text


def address_bytes(root):
    count = int(read(root, "/proc/sys/kernel/nimb_internal_netif_num").decode().strip())
    lines = read(root, "/proc/sys/kernel/nimb_mac_addresses").decode().split("\n")
    if not 1 <= count <= 65535 or len(lines) <= count:
        raise SystemExit("oracle: invalid interface count or too few address lines")
    out = b""
    for line in lines[:count]:
        if len(line) != 12:
            raise SystemExit("oracle: invalid address line %r" % line)
        out += bytes.fromhex(line)
    return out


def processor_input(signature=None, brand=None):
    if signature is None:
        signature = cpuid(1)[0]
        brand = b""
        if cpuid(0x80000000)[0] >= 0x80000004:
            for leaf in (0x80000002, 0x80000003, 0x80000004):
                brand += b"".join(r.to_bytes(4, "little") for r in cpuid(leaf))
    return signature.to_bytes(4, "little") + brand.split(b"\0")[0]


def cpuinfo_input(root):
    lines = read(root, "/proc/cpuinfo").splitlines(keepends=True)
    return b"".join(l for l in lines if b"cpu MHz\t\t:" not in l and b"bogomips\t:" not in l)


def key_and_nonce(root, kind, serial_override):
    serial = serial_text(root, serial_override)
    processor = cpuinfo_input(root) if kind == "legacy" else processor_input()
    key = b2b(b2b(serial, 16) + b2b(address_bytes(root), 16) + b2b(processor, 16), 32)
    return key, b2b(serial, 24)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--serial")
    parser.add_argument("action", choices=["seal", "open", "processor"])
    parser.add_argument("kind")
    parser.add_argument("source")
    parser.add_argument("target")
    args = parser.parse_args()
    if args.action == "processor":
        with open(args.source, "rb") as f:
            brand = f.read()
        with open(args.target, "wb") as f:
            f.write(b2b(processor_input(int(args.kind), brand), 16))
        return 0
    if args.kind not in ("current", "legacy"):
        parser.error("kind must be current or legacy")
    key, nonce = key_and_nonce(args.root, args.kind, args.serial)
    box = nacl.secret.SecretBox(key)
    with open(args.source, "rb") as f:
        data = f.read()
    if args.action == "seal":
        if len(data) != 496:
            raise SystemExit("oracle: the plaintext must be 496 bytes")
        out = box.encrypt(data, nonce).ciphertext
        assert len(out) == 512
    else:
        try:
            out = box.decrypt(data, nonce)
        except nacl.exceptions.CryptoError:
            return 1
    with open(args.target, "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
