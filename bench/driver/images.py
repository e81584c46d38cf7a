"""Test images for the flipped-copy benchmark, made with ImageMagick from a plasma fractal with a
little noise: large smooth areas plus fine detail, so that neither codec gets an easy ride."""

import os
import shutil
import struct
import subprocess
from dataclasses import dataclass


@dataclass(frozen=True)
class TestImage:
    name: str
    width: int
    height: int
    channels: int
    recipe: tuple  # ImageMagick arguments between the size and the output


IMAGES = (
    TestImage("photo.jpg", 6000, 4000, 3, ("-attenuate", "0.2", "+noise", "Gaussian", "-quality", "90")),
    TestImage("rgba.png", 3840, 2160, 4, ("-attenuate", "0.2", "+noise", "Gaussian",
                                          "(", "-size", "3840x2160", "gradient:white-black", ")",
                                          "-alpha", "off", "-compose", "CopyOpacity", "-composite")),
    TestImage("grey.png", 4000, 3000, 1, ("-attenuate", "0.2", "+noise", "Gaussian", "-colorspace", "Gray",
                                          "-depth", "8", "-define", "png:color-type=0")),
    TestImage("rgb.bmp", 3840, 2160, 3, ("-attenuate", "0.2", "+noise", "Gaussian")),
)

# For the cost of one attempt, where decoding and encoding take next to nothing.
TINY = TestImage("tiny.png", 16, 16, 3, ())

_OUTPUT_PREFIX = {"rgba.png": "PNG32:", "tiny.png": "PNG24:", "rgb.bmp": "BMP3:"}


def convert_binary():
    """ImageMagick's convert as Debian installs it, ahead of anything else of that name on PATH."""
    return "/usr/bin/convert" if os.access("/usr/bin/convert", os.X_OK) else shutil.which("convert")


def png_header(path):
    """(width, height, bit depth, colour type) from a PNG's IHDR chunk."""
    with open(path, "rb") as png:
        head = png.read(29)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
    return width, height, depth, colour


_COLOUR_CHANNELS = {0: 1, 4: 2, 2: 3, 6: 4}


def make(image, directory):
    """Writes the image into directory (once) and returns its path."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, image.name)
    if os.path.exists(path):
        return path
    seed = str(sum(map(ord, image.name)))
    plasma = f"{max(image.width // 4, 2)}x{max(image.height // 4, 2)}"
    # Written under a temporary name so that an interrupted run never leaves half an image behind.
    partial = os.path.join(directory, "partial-" + image.name)
    output = _OUTPUT_PREFIX.get(image.name, "") + partial
    argv = [convert_binary(), "-seed", seed, "-size", plasma, "plasma:fractal",
            "-resize", f"{image.width}x{image.height}!", *image.recipe, output]
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    header = png_header(partial)
    if header is not None and (header[:2] != (image.width, image.height) or header[2] != 8
                               or _COLOUR_CHANNELS.get(header[3]) != image.channels):
        raise RuntimeError(f"{image.name} came out as {header}, not {image}")
    os.rename(partial, path)
    return path
