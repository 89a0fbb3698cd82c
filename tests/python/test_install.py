"""cmake --install puts the package where Debian's python3 finds it: under
/usr/local (the default prefix) in a folder on its sys.path, under any
other prefix in PREFIX/lib/python3.X/site-packages."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD

PY = "python%d.%d" % sys.version_info[:2]


def install(tmp_path, prefix, destdir=None):
    cmake = shutil.which("cmake")
    if not cmake or not os.path.exists(os.path.join(BUILD, "cmake_install.cmake")):
        pytest.skip("no cmake or no build tree")
    env = dict(os.environ)
    if destdir:
        env["DESTDIR"] = str(destdir)
    subprocess.run([cmake, "--install", BUILD, "--prefix", prefix], env=env, check=True,
                   stdout=subprocess.DEVNULL)


def imports_from(cwd, extra_env=None):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(extra_env or {})
    code = "import sorvan, sys; print(sorvan.__file__); print(sorvan.read.__doc__ is not None)"
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True)


def test_the_default_prefix_is_on_pythons_path(tmp_path):
    install(tmp_path, "/usr/local", destdir=tmp_path / "root")
    site = f"/usr/local/lib/{PY}/dist-packages"
    assert os.path.exists(str(tmp_path / "root") + site + "/sorvan/__init__.py")
    assert site in subprocess.run([sys.executable, "-c", "import sys; print(sys.path)"], capture_output=True,
                                  text=True, cwd=tmp_path).stdout


def test_an_own_prefix_imports_with_pythonpath(tmp_path):
    prefix = tmp_path / "prefix"
    install(tmp_path, str(prefix))
    site = prefix / "lib" / PY / "site-packages"
    r = imports_from(tmp_path, {"PYTHONPATH": str(site)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [str(site / "sorvan" / "__init__.py"), "True"]
