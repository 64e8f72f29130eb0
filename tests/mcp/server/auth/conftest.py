import pytest

from ...support.authorization_server import AuthorizationServer

RESOURCE = "http://127.0.0.1:8931/mcp"


@pytest.fixture(scope="module")
def issuer():
    with AuthorizationServer() as server:
        yield server
