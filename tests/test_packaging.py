"""What the package carries: the licence in the sdist and in the wheel."""

import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_the_licence_ships_in_sdist_and_wheel(tmp_path):
    subprocess.run(
        [sys.executable, "-m", "build", "--no-isolation", "--outdir", str(tmp_path), str(ROOT)],
        check=True,
        capture_output=True,
        timeout=600,
    )
    licence = (ROOT / "LICENSE").read_text()
    (sdist,) = tmp_path.glob("*.tar.gz")
    with tarfile.open(sdist) as tar:
        (member,) = [
            m for m in tar.getmembers() if m.name.count("/") == 1 and m.name.endswith("/LICENSE")
        ]
        assert tar.extractfile(member).read().decode() == licence
        pkg_info = tar.extractfile(
            next(m for m in tar.getmembers() if m.name.endswith("/PKG-INFO"))
        )
        metadata = pkg_info.read().decode()
    (wheel,) = tmp_path.glob("*.whl")
    with zipfile.ZipFile(wheel) as whl:
        (name,) = [n for n in whl.namelist() if n.endswith(".dist-info/licenses/LICENSE")]
        assert whl.read(name).decode() == licence
        wheel_metadata = whl.read(
            next(n for n in whl.namelist() if n.endswith("METADATA"))
        ).decode()
    for text in (metadata, wheel_metadata):
        assert "License-Expression: MIT" in text
        assert "License-File: LICENSE" in text
