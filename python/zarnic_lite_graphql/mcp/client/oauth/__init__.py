"""Signing in to MCP servers over HTTP with OAuth 2.1, as MCP's
authorization asks of a client: discovery, client identity, the
authorization code flow with PKCE, the machine grants, refresh, DPoP and a
token store of the user's own. `ServerSignIn` is one server's sign-in; the
HTTP transport asks it for headers and tells it of 401 and 403 answers."""
from ._consent import Authorize
from ._errors import ConsentTimeout, OAuthError, SignInRequired
from ._settings import IdentityProvider, OAuthSettings, read_settings, resolve
from ._signin import ServerSignIn
from ._store import FileTokenStore, MemoryTokenStore, TokenStore, default_store_folder
from ._tokens import Tokens

__all__ = ["Authorize", "ConsentTimeout", "FileTokenStore", "IdentityProvider",
           "MemoryTokenStore", "OAuthError", "OAuthSettings", "ServerSignIn", "SignInRequired",
           "TokenStore", "Tokens", "default_store_folder", "read_settings", "resolve"]
