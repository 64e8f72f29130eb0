"""The errors of signing in. Their texts name the server, the endpoint's
origin and the OAuth error code, never a token, code, verifier or secret."""
from .._errors import McpClientError


class OAuthError(McpClientError):
    """Signing in to a server failed; the text says why."""


class SignInRequired(OAuthError):
    """The server needs an interactive sign-in, and this process has no way
    to ask for consent (no terminal, no browser): run `login` first."""


class ConsentTimeout(OAuthError):
    """The consent step did not come back within its bound."""
