"""Where sign-ins are kept between runs: one record per server (its tokens,
the client registrations per authorization server, the DPoP key), in a
store of the user's own, apart from any project.

`FileTokenStore` keeps each record in a file of its own under
`$XDG_STATE_HOME/zarnic-lite-graphql/oauth` (`~/.local/state/...` without
it): files 0600 in a folder 0700, each written to a temporary file that
replaces the old one, so that a reader sees the old record or the new one,
never part of one. A host may keep records in its own secret store by
passing any object with the `TokenStore` methods.
"""
import hashlib
import json
import os
import pathlib
import stat
import tempfile
import threading
from collections.abc import Mapping
from typing import Any, Protocol, runtime_checkable

from ._errors import OAuthError

STORE_NAME = "zarnic-lite-graphql"


@runtime_checkable
class TokenStore(Protocol):
    """Keeps one JSON-able record (a dict) per key. `key` is the server's
    canonical URL; records hold secrets and must be kept as such."""

    def load(self, key: str) -> dict[str, Any] | None: ...

    def save(self, key: str, record: dict[str, Any]) -> None: ...

    def delete(self, key: str) -> None: ...


class MemoryTokenStore:
    """Records for the life of the process only."""

    def __init__(self) -> None:
        self._records: dict[str, str] = {}
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return f"MemoryTokenStore({len(self._records)} records)"

    def load(self, key: str) -> dict[str, Any] | None:
        with self._lock:
            text = self._records.get(key)
        return json.loads(text) if text is not None else None

    def save(self, key: str, record: dict[str, Any]) -> None:
        text = json.dumps(record)
        with self._lock:
            self._records[key] = text

    def delete(self, key: str) -> None:
        with self._lock:
            self._records.pop(key, None)


def default_store_folder(environ: Mapping[str, str] | None = None) -> pathlib.Path:
    env = os.environ if environ is None else environ
    state = env.get("XDG_STATE_HOME")
    base = (pathlib.Path(state) if state and os.path.isabs(state)
            else pathlib.Path(env.get("HOME") or pathlib.Path.home()) / ".local" / "state")
    return base / STORE_NAME / "oauth"


class FileTokenStore:
    """Records as files 0600 in a folder 0700; see the module text."""

    def __init__(self, folder: str | os.PathLike[str] | None = None) -> None:
        self.folder = pathlib.Path(folder) if folder is not None else default_store_folder()
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return f"FileTokenStore({str(self.folder)!r})"

    def path(self, key: str) -> pathlib.Path:
        return self.folder / (hashlib.sha256(key.encode()).hexdigest()[:40] + ".json")

    def _ensure_folder(self) -> None:
        self.folder.mkdir(mode=0o700, parents=True, exist_ok=True)
        info = self.folder.stat()
        if info.st_uid != os.getuid():
            raise OAuthError(f"the token store {self.folder} belongs to another user")
        if stat.S_IMODE(info.st_mode) != 0o700:
            os.chmod(self.folder, 0o700)

    def load(self, key: str) -> dict[str, Any] | None:
        path = self.path(key)
        try:
            with open(path, encoding="utf-8") as file:
                record = json.load(file)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as exc:
            raise OAuthError(f"the token store's record {path.name} cannot be read "
                             f"({type(exc).__name__}); `logout` removes it") from None
        if not isinstance(record, dict) or record.get("key") != key:
            return None
        return record

    def save(self, key: str, record: dict[str, Any]) -> None:
        with self._lock:
            self._ensure_folder()
            text = json.dumps({**record, "key": key}, separators=(",", ":"))
            descriptor, temporary = tempfile.mkstemp(dir=self.folder, prefix=".record-",
                                                     suffix=".tmp")
            try:
                os.fchmod(descriptor, 0o600)
                with os.fdopen(descriptor, "w", encoding="utf-8") as file:
                    file.write(text)
                    file.flush()
                    os.fsync(file.fileno())
                os.replace(temporary, self.path(key))
            except BaseException:
                try:
                    os.unlink(temporary)
                except OSError:
                    pass
                raise

    def delete(self, key: str) -> None:
        with self._lock:
            try:
                os.unlink(self.path(key))
            except FileNotFoundError:
                pass
