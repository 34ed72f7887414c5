#!/usr/bin/env python3
"""Encrypts like the credential cipher, without Poco: prints the Base64 text for (passphrase, plaintext).

Arguments are hex so any bytes pass through a shell unchanged.
"""
import base64
import hashlib
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def evp_bytes_to_key(passphrase, key_len, iv_len, iterations):
    # OpenSSL's EVP_BytesToKey with md5 and no salt: D_i = md5^count(D_{i-1} || passphrase).
    derived, block = b"", b""
    while len(derived) < key_len + iv_len:
        block = hashlib.md5(block + passphrase).digest()
        for _ in range(iterations - 1):
            block = hashlib.md5(block).digest()
        derived += block
    return derived[:key_len], derived[key_len:key_len + iv_len]


def main():
    passphrase = bytes.fromhex(sys.argv[1])
    plaintext = bytes.fromhex(sys.argv[2])
    key, iv = evp_bytes_to_key(passphrase, 32, 16, 2000)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(padded) + encryptor.finalize()
    text = base64.b64encode(ciphertext).decode()
    sys.stdout.write("\r\n".join(text[i:i + 72] for i in range(0, len(text), 72)))


if __name__ == "__main__":
    main()
