"""The setup's edit of apt's source lists, checked with apt's own parser."""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "setup" / "enable_deb_src.sh"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

ONE_LINE = """# made by debootstrap
deb http://deb.debian.org/debian bookworm main
deb [signed-by=%s] http://deb.debian.org/debian-security bookworm-security main
deb https://packages.cloud.google.com/apt cloud-sdk-bookworm main
""" % KEYRING

DEB822 = """Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: %s

Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main
""" % KEYRING

ALREADY = """deb http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm main
"""


def source_targets(etc):
    """(repository, suite) of every deb-src entry apt reads from etc."""
    result = subprocess.run(
        ["apt-get", "-o", f"Dir::Etc={etc}", "-o", f"Dir::Etc::Parts={etc}/apt.conf.d",
         "indextargets", "--no-release-info", "--format", "$(REPO_URI) $(RELEASE)", "Created-By: Sources"],
        capture_output=True, text=True, check=True)
    # apt's warnings ("configured multiple times", "conflicting values") are faults here.
    assert "W:" not in result.stderr and "E:" not in result.stderr, result.stderr
    return set(tuple(line.split()) for line in result.stdout.splitlines() if line)


@pytest.mark.skipif(shutil.which("apt-get") is None, reason="needs apt-get")
@pytest.mark.parametrize("files, expected", [
    ({"sources.list": ONE_LINE},
     {("http://deb.debian.org/debian/", "bookworm"), ("http://deb.debian.org/debian-security/", "bookworm-security")}),
    ({"sources.list.d/debian.sources": DEB822},
     {("http://deb.debian.org/debian/", "bookworm"), ("http://deb.debian.org/debian/", "bookworm-updates")}),
    ({"sources.list.d/debian.list": ALREADY}, {("http://deb.debian.org/debian/", "bookworm")}),
], ids=["one-line", "deb822", "has-deb-src"])
def test_every_debian_entry_gets_a_source_entry_once(tmp_path, files, expected):
    (tmp_path / "sources.list.d").mkdir()
    (tmp_path / "apt.conf.d").mkdir()
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    first = subprocess.run([str(SCRIPT), str(tmp_path), "bookworm"], capture_output=True, text=True, check=True)
    assert first.stdout.strip() == ("" if files == {"sources.list.d/debian.list": ALREADY} else "changed")
    assert source_targets(tmp_path) == expected
    texts = {name: (tmp_path / name).read_text() for name in files}
    # Running again changes nothing; other repositories never get source entries.
    second = subprocess.run([str(SCRIPT), str(tmp_path), "bookworm"], capture_output=True, text=True, check=True)
    assert second.stdout == ""
    assert texts == {name: (tmp_path / name).read_text() for name in files}
    assert "deb-src https://packages.cloud.google.com" not in "".join(texts.values())
    assert "Types: deb deb-src\nURIs: https://deb.nodesource" not in "".join(texts.values())
