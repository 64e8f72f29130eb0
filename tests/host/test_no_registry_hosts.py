"""No committed file names a package registry's host: installs go through
the mirrors and registries the machine is set up with, never through an
address written into the checkout (the npm lock file included)."""
import pathlib
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Spelled in parts, so that this file does not name them itself.
HOSTS = [".".join(parts) for parts in (
    ("registry", "npmjs", "org"), ("registry", "npmjs", "com"), ("npmjs", "org"),
    ("registry", "yarnpkg", "com"), ("pypi", "org"), ("files", "pythonhosted", "org"),
    ("deb", "debian", "org"), ("ftp", "debian", "org"), ("security", "debian", "org"),
    ("archive", "ubuntu", "com"), ("crates", "io"), ("proxy", "golang", "org"),
)]


def committed_files():
    """`git ls-files` where git is at hand, else every file of the tree but
    the build output and git's own."""
    if shutil.which("git") and (ROOT / ".git").exists():
        listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True,
                                timeout=60)
        if listed.returncode == 0:
            return [ROOT / name for name in listed.stdout.decode().split("\0") if name]
    skipped = {"build", ".git", "__pycache__", ".mypy_cache", ".pytest_cache", "node_modules"}
    return [path for path in ROOT.rglob("*")
            if path.is_file() and not skipped.intersection(path.relative_to(ROOT).parts)]


def test_no_committed_file_names_a_registry_host():
    files = committed_files()
    assert any(path.name == "package-lock.json" for path in files)
    found = []
    for path in files:
        try:
            text = path.read_bytes().decode(errors="replace").lower()
        except OSError:
            continue  # listed but deleted in the working tree
        found += [f"{path.relative_to(ROOT)}: {host}" for host in HOSTS if host in text]
    assert found == []
