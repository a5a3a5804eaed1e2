#!/usr/bin/env python3
"""Checks the brand's committed pictures, sounds and film: every picture the pointer asks for is there
at its two sizes, the sounds and the film are what the page can play, and the recipe still makes the
same set of files."""
import json, os, struct, subprocess, sys, tempfile, unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SRC = os.path.join(TOP, "web", "src")
DESIGN = os.path.join(SRC, "vendor", "brand", "design")
POSES = ["default", "pointer", "grabbing", "pinch"]
SOUNDS = ["back", "torvane", "goes", "home", "lands", "lifts", "opens"]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(path + " is no PNG")
    return struct.unpack(">II", head[16:24])


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path],
                         check=True, capture_output=True, text=True, env={"PATH": os.environ.get("PATH", "/usr/bin")})
    return json.loads(out.stdout)


def hand_files():
    names = []
    for pose in POSES:
        for held in ("", "-held"):
            names.append(pose + held)
    names += ["lips-%d" % n for n in range(7)]
    files = []
    for name in names:
        for theme in ("light", "dark"):
            files.append((name + "-" + theme + ".png", 32))
            files.append((name + "-" + theme + "@2x.png", 64))
    return files


class BrandAssets(unittest.TestCase):
    def test_every_pointer_picture_at_both_sizes(self):
        for name, side in hand_files():
            with self.subTest(name=name):
                self.assertEqual(png_size(os.path.join(DESIGN, "hand", name)), (side, side))

    def test_light_and_dark_pictures_differ(self):
        for pose in POSES:
            with self.subTest(pose=pose):
                with open(os.path.join(DESIGN, "hand", pose + "-light.png"), "rb") as light, \
                        open(os.path.join(DESIGN, "hand", pose + "-dark.png"), "rb") as dark:
                    self.assertNotEqual(light.read(), dark.read())

    def test_icon(self):
        self.assertEqual(png_size(os.path.join(SRC, "images", "icon.png")), (512, 512))

    def test_sounds_are_short_mp3(self):
        paths = [os.path.join(DESIGN, "sound", s + ".mp3") for s in SOUNDS] + [os.path.join(SRC, "images", "om.mp3")]
        for path in paths:
            with self.subTest(path=os.path.basename(path)):
                info = probe(path)
                self.assertEqual([s["codec_name"] for s in info["streams"]], ["mp3"])
                seconds = float(info["format"]["duration"])
                self.assertGreater(seconds, 0.1)
                self.assertLess(seconds, 3.0)
                self.assertLess(os.path.getsize(path), 64 * 1024)

    def test_intro_film(self):
        path = os.path.join(DESIGN, "art", "ride-motion.mp4")
        info = probe(path)
        kinds = [s["codec_type"] for s in info["streams"]]
        self.assertEqual(kinds, ["video"])  # played muted: it carries no sound
        video = info["streams"][0]
        self.assertEqual((video["codec_name"], video["pix_fmt"]), ("h264", "yuv420p"))
        self.assertGreaterEqual(float(info["format"]["duration"]), 2.0)
        self.assertLess(os.path.getsize(path), 400 * 1024)

    def test_recipe_makes_the_committed_set(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([os.path.join(TOP, "scripts", "make-brand-assets"), out], check=True,
                           capture_output=True, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
            made = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
            self.assertGreater(len(made), len(hand_files()))
            self.assertEqual([rel for rel in made if not os.path.exists(os.path.join(SRC, rel))], [])
            for rel in made:
                if rel.endswith(".png"):
                    with self.subTest(rel=rel):
                        self.assertEqual(png_size(os.path.join(out, rel)), png_size(os.path.join(SRC, rel)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
