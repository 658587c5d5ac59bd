import pytest

import zsim
from zsim import Sim


@pytest.fixture(autouse=True)
def no_model_diagnostics():
    """Fails a test during which a model refused something: the firmware drove a peripheral or a
    chip in a way the silicon would not follow."""
    zsim.made.clear()
    yield
    said = [line for s in zsim.made for line in s.diagnostics()]
    zsim.made.clear()
    if said:
        pytest.fail("the models diagnosed:\n" + b"\n".join(said).decode(errors="replace"), pytrace=False)


@pytest.fixture
def sim(tmp_path, request):
    """A running simulator on a fresh board, its clock held; with the USB network plugged in
    where the test module sets USB_NETWORK."""
    s = Sim(tmp_path, usb=getattr(request.module, "USB_NETWORK", False)).start()
    yield s
    s.stop()
