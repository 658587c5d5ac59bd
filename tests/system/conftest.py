import pytest

from zsim import Sim


@pytest.fixture
def sim(tmp_path):
    """A running simulator on a fresh board, its clock held."""
    s = Sim(tmp_path).start()
    yield s
    s.stop()
