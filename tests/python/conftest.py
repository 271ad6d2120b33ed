import pytest

from network import Net


@pytest.fixture
def net() -> Net:
    return Net()
