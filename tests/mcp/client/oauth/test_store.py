"""The token store: where it lives, its permissions, writes that replace a
record whole or not at all, and the protocol a host's own store meets."""
import json
import os
import stat

import pytest

from zarnic_lite_graphql.mcp.client.oauth import (FileTokenStore, MemoryTokenStore, TokenStore,
                                                  default_store_folder)

KEY = "https://tools.example/mcp"


@pytest.mark.parametrize("environ, expected", [
    ({"XDG_STATE_HOME": "/state", "HOME": "/home/u"}, "/state/zarnic-lite-graphql/oauth"),
    ({"HOME": "/home/u"}, "/home/u/.local/state/zarnic-lite-graphql/oauth"),
    ({"XDG_STATE_HOME": "relative", "HOME": "/home/u"},
     "/home/u/.local/state/zarnic-lite-graphql/oauth"),
])
def test_the_store_lives_in_the_users_state_folder(environ, expected):
    assert str(default_store_folder(environ)) == expected


def test_records_are_private_and_kept_apart_by_key(tmp_path):
    folder = tmp_path / "oauth"
    store = FileTokenStore(folder)
    store.save(KEY, {"tokens": {"access_token": "a"}})
    store.save(KEY + "/other", {"tokens": {"access_token": "b"}})
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    files = sorted(folder.iterdir())
    assert len(files) == 2 and all(stat.S_IMODE(f.stat().st_mode) == 0o600 for f in files)
    assert store.load(KEY)["tokens"] == {"access_token": "a"}
    assert KEY not in "".join(f.name for f in files)        # names do not show the server
    store.delete(KEY)
    store.delete(KEY)
    assert store.load(KEY) is None and store.load(KEY + "/other") is not None


def test_a_folder_that_others_may_read_is_closed_again(tmp_path):
    folder = tmp_path / "oauth"
    folder.mkdir(mode=0o755)
    os.chmod(folder, 0o755)
    FileTokenStore(folder).save(KEY, {})
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700


def test_a_failed_write_leaves_the_old_record_whole(tmp_path, monkeypatch):
    store = FileTokenStore(tmp_path)
    store.save(KEY, {"tokens": {"access_token": "old"}})

    def failing(*args, **kwargs):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "replace", failing)
    with pytest.raises(OSError):
        store.save(KEY, {"tokens": {"access_token": "new"}})
    monkeypatch.undo()
    assert store.load(KEY)["tokens"] == {"access_token": "old"}
    assert [p.name for p in tmp_path.iterdir()] == [store.path(KEY).name]   # no temporary left


def test_a_damaged_record_is_an_error_that_names_logout(tmp_path):
    store = FileTokenStore(tmp_path)
    store.save(KEY, {})
    store.path(KEY).write_text("{not json")
    with pytest.raises(Exception, match="logout"):
        store.load(KEY)


def test_a_hosts_own_store_meets_the_protocol():
    class KeyringLike:
        def __init__(self) -> None:
            self.secrets: dict[str, str] = {}

        def load(self, key):
            text = self.secrets.get(key)
            return json.loads(text) if text else None

        def save(self, key, record):
            self.secrets[key] = json.dumps(record)

        def delete(self, key):
            self.secrets.pop(key, None)
    assert isinstance(KeyringLike(), TokenStore) and isinstance(MemoryTokenStore(), TokenStore)
