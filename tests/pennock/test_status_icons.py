"""Status icon pictures, compared pixel by pixel with pictures drawn here with Pillow."""
import pytest
from PIL import Image, ImageDraw

GREEN, RED = "#4CAF50", "#F44336"

# Expected geometry per size: the logo's white ring and status dot, the placeholder's background,
# disc and highlight (boxes as [x0, y0, x1, y1]).
GEOMETRY = {
    64: dict(ring=[43, 43, 61, 61], dot=[44, 44, 60, 60], bg=[2, 2, 61, 61], disc=[16, 16, 48, 48], hl=[21, 19, 29, 27]),
    32: dict(ring=[21, 21, 31, 31], dot=[22, 22, 30, 30], bg=[2, 2, 29, 29], disc=[8, 8, 24, 24], hl=[10, 8, 18, 16]),
    16: dict(ring=[5, 5, 15, 15], dot=[6, 6, 14, 14], bg=[2, 2, 13, 13], disc=[4, 4, 12, 12], hl=[5, 3, 13, 11]),
}


def placeholder(color, size):
    g = GEOMETRY[size]
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    draw.rounded_rectangle(g["bg"], radius=10, fill="#263238")
    draw.ellipse(g["disc"], fill=color)
    draw.ellipse(g["hl"], fill="#FFFFFF80")
    return img


def logo_picture(path, color, size):
    g = GEOMETRY[size]
    img = Image.open(path).resize((size, size), Image.LANCZOS).convert("RGBA")
    draw = ImageDraw.Draw(img)
    draw.ellipse(g["ring"], fill="#FFFFFF")
    draw.ellipse(g["dot"], fill=color)
    return img


def assert_same(actual, expected):
    assert actual.mode == "RGBA" and actual.size == expected.size
    assert actual.tobytes() == expected.tobytes()


@pytest.fixture
def icons(load_pennock, monkeypatch):
    pennock = load_pennock()
    records = []
    monkeypatch.setattr(pennock, "log", lambda message, level="INFO": records.append((message, level)))
    pennock.records = records
    return pennock


def write_logo(path):
    # Not square, with distinct halves: stretching (not letterboxing) shows in the comparison.
    img = Image.new("RGBA", (96, 48), (30, 60, 200, 255))
    ImageDraw.Draw(img).rectangle([0, 0, 47, 47], fill=(250, 200, 10, 255))
    img.save(path)


@pytest.mark.parametrize("size", [64, 32, 16])
@pytest.mark.parametrize("color", [GREEN, RED])
@pytest.mark.parametrize("logo", ["none", "valid", "corrupt"])
def test_pictures(icons, logo, color, size):
    path = icons.ICON_PATH
    if logo == "valid":
        write_logo(path)
    elif logo == "corrupt":
        path.write_bytes(b"this is not a picture\n")
    got = icons._draw_icon_image(color, size)
    expected = logo_picture(path, color, size) if logo == "valid" else placeholder(color, size)
    assert_same(got, expected)
    assert icons.records == []     # a bad logo falls back silently


def test_placeholder_landmarks(icons):
    img = icons.create_running_icon()
    assert img.size == (64, 64)
    assert img.getpixel((0, 0)) == (0, 0, 0, 0)
    assert img.getpixel((32, 32)) == (0x4C, 0xAF, 0x50, 255)
    assert img.getpixel((25, 23)) == (255, 255, 255, 128)


def test_logo_is_read_on_every_call(icons):
    assert_same(icons.create_stopped_icon(), placeholder(RED, 64))
    write_logo(icons.ICON_PATH)
    img = icons.create_stopped_icon()
    assert_same(img, logo_picture(icons.ICON_PATH, RED, 64))
    assert img.getpixel((52, 52)) == (0xF4, 0x43, 0x36, 255)


@pytest.mark.parametrize("name, color", [("create_running_icon", GREEN), ("create_stopped_icon", RED)])
def test_factories_use_current_draw_function(icons, monkeypatch, name, color):
    seen = []
    monkeypatch.setattr(icons, "_draw_icon_image", lambda *a, **k: seen.append((a, k)) or "picture")
    assert getattr(icons, name)() == "picture"
    assert seen == [((color,), {})]
    with pytest.raises(TypeError, match=r"%s\(\) takes 0 positional arguments but 1 was given" % name):
        getattr(icons, name)(1)


def test_arguments(icons):
    assert_same(icons._draw_icon_image(), placeholder(GREEN, 64))
    assert_same(icons._draw_icon_image(size=32.0, color=RED), placeholder(RED, 32))
    assert_same(icons._draw_icon_image(RED, 16), placeholder(RED, 16))

    class Colour(str):
        pass

    for bad in (None, 0x4CAF50, Colour(GREEN)):
        with pytest.raises(TypeError, match=r"argument 'color' must be str, not"):
            icons._draw_icon_image(bad)
    for bad in ("64", None, [64]):
        with pytest.raises(TypeError, match=r"argument 'size' must be int, not"):
            icons._draw_icon_image(GREEN, bad)
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        icons._draw_icon_image(colour=GREEN)
