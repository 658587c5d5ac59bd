import pytest

from zsim import Sim


@pytest.fixture
def sim(tmp_path, request):
    """A running simulator on a fresh board, its clock held; with the USB network plugged in
    where the test module sets USB_NETWORK."""
    s = Sim(tmp_path, usb=getattr(request.module, "USB_NETWORK", False)).start()
    yield s
    s.stop()
