import zlib

import pytest


def make_container(code: bytes, inputs: int = 0, outputs: int = 0) -> bytes:
    """A DUVO container around `code` with a correct length and CRC-32."""
    return (
        b"DUVO\x01"
        + bytes([inputs, outputs])
        + len(code).to_bytes(4, "big")
        + zlib.crc32(code).to_bytes(4, "big")
        + code
    )


@pytest.fixture
def container():
    return make_container


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "host_memory: asks the host for impossible allocations; skipped under the sanitizers, which abort instead",
    )
