# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
"""The Python module zpk over the built (or installed) libZPKDLL: sessions
round-trip modules, a folder packed by zpk is listed and read back byte for
byte, and failures are zpk.Error with their status and words.

Environment: ZPK_TOOL (the zpk tool, to pack folders), ZPK_GEN (the
collection generator, for modules), ZPK_CORPUS (a folder of real modules),
ZPK_EXPECTED_VERSION; tests that need one that is not there are skipped.
"""

import os
import pathlib
import subprocess
import tempfile
import threading
import unittest

import zpk

TOOL = os.environ.get("ZPK_TOOL")
GEN = os.environ.get("ZPK_GEN")
CORPUS = os.environ.get("ZPK_CORPUS")


def generated_modules(folder: pathlib.Path, count: int = 3):
    if not GEN:
        raise unittest.SkipTest("no ZPK_GEN (zpk-gen-collection)")
    subprocess.run([GEN, str(folder), "--modules", str(count)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return sorted(p for p in folder.rglob("*") if p.is_file())


def corpus_modules():
    if not CORPUS or not os.path.isdir(CORPUS):
        return []
    return sorted(p for p in pathlib.Path(CORPUS).rglob("*")
                  if p.suffix.lower() in (".it", ".xm", ".s3m", ".mod") and p.is_file())


class Temporary(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = pathlib.Path(scratch.name)


class SessionTest(Temporary):
    def round_trip(self, modules):
        library = self.dir / "samples.zrb"
        tunes = []
        with zpk.Session() as s:
            s.set_password("Secret")
            s.set_library_name("samples.zrb")
            for path in modules:
                module = path.read_bytes()
                try:
                    tune = s.encode(module, path.name)
                except zpk.Error as error:  # a corpus module the packer refuses
                    self.assertIn(error.status, (zpk.ZPK_ERROR_BAD_MODULE, zpk.ZPK_ERROR_UNKNOWN_TYPE))
                    continue
                self.assertEqual(zpk.describe(tune).kind, "tune")
                self.assertEqual(s.decode(tune), module, path.name)
                tunes.append((tune, module))
            s.save_library(library, compressed=True)
        self.assertTrue(tunes)
        self.assertEqual(zpk.describe(library.read_bytes()).kind, "library")
        # From the saved file, and from its bytes, with the password in any case.
        for use in (lambda s: s.use_library_file(library),
                    lambda s: s.use_library_memory(library.read_bytes())):
            with zpk.Session() as s:
                s.set_password("SECRET")
                use(s)
                for tune, module in tunes:
                    self.assertEqual(s.decode(tune), module)
        return len(tunes)

    def test_generated_modules_round_trip(self):
        modules = generated_modules(self.dir / "modules")
        self.assertEqual(self.round_trip(modules), len(modules))
        for path in modules:
            self.assertEqual(zpk.describe(path.read_bytes()).kind, "module")

    def test_corpus_modules_round_trip(self):
        modules = corpus_modules()
        if not modules:
            self.skipTest("no corpus (ZPK_CORPUS)")
        self.assertGreater(self.round_trip(modules), 0)

    def test_failures_are_errors_with_status_and_words(self):
        with zpk.Session() as s:
            cases = [
                (lambda: s.decode(b"no tune at all"), zpk.ZPK_ERROR_BAD_TUNE),
                (lambda: s.encode(b"IMPM", "song.txt"), zpk.ZPK_ERROR_UNKNOWN_TYPE),
                (lambda: s.save_library(self.dir / "samples.zrb"), zpk.ZPK_ERROR_NO_LIBRARY),
                (lambda: s.use_library_file(self.dir / "missing.zrb"), zpk.ZPK_ERROR_LIBRARY_UNREADABLE),
                (lambda: s.set_library_name("a/b.zrb"), zpk.ZPK_ERROR_ARGUMENT),
                (lambda: zpk.describe(b"\0" * 10), zpk.ZPK_ERROR_UNKNOWN_DATA),
            ]
            for call, status in cases:
                with self.subTest(status=status), self.assertRaises(zpk.Error) as caught:
                    call()
                self.assertEqual(caught.exception.status, status)
                self.assertTrue(str(caught.exception))
            with self.assertRaises(zpk.Error) as caught:
                s.use_library_file(self.dir / "missing.zrb")
            self.assertIn("missing.zrb", caught.exception.words)
        with self.assertRaises(ValueError):
            s.decode(b"")  # closed

    def test_version(self):
        expected = os.environ.get("ZPK_EXPECTED_VERSION")
        if not expected:
            self.skipTest("no ZPK_EXPECTED_VERSION")
        self.assertEqual(zpk.version(), expected)


class FolderTest(Temporary):
    def setUp(self):
        super().setUp()
        if not TOOL:
            self.skipTest("no ZPK_TOOL (zpk, to pack a folder)")
        self.source = self.dir / "music"
        generated_modules(self.source / "sub")
        (self.source / "readme.txt").write_bytes(b"not a module\n")
        (self.source / "empty").mkdir()
        self.files = {p.relative_to(self.dir).as_posix(): p.read_bytes()
                      for p in self.source.rglob("*") if p.is_file()}

    def pack(self, password=None):
        packed = self.dir / "packed"
        env = dict(os.environ)
        env.pop("ZPK_PASSWORD", None)
        if password:
            env["ZPK_PASSWORD"] = password
        subprocess.run([TOOL, "pack", "-q", "-o", str(packed), "music"], cwd=self.dir, env=env,
                       check=True, stdout=subprocess.DEVNULL)
        return packed

    def test_lists_and_reads_every_file_byte_for_byte(self):
        with zpk.Folder(self.pack()) as folder:
            entries = list(folder)
            self.assertEqual(len(folder), len(entries))
            self.assertEqual(folder[-1], entries[-1])
            self.assertEqual([e.path for e in entries], sorted(e.path for e in entries))
            files = {e.path: e for e in entries if e.kind != "folder"}
            self.assertEqual(set(files), set(self.files))
            self.assertIn("music/empty", [e.path for e in entries if e.kind == "folder"])
            for path, entry in files.items():
                with self.subTest(path=path):
                    data = folder.read(path)
                    self.assertEqual(data, self.files[path])
                    self.assertEqual(entry.size, len(data))
                    self.assertEqual(entry.mode, (self.dir / path).stat().st_mode & 0o7777)
                    self.assertEqual(entry.mtime_ns, (self.dir / path).stat().st_mtime_ns)
                    self.assertEqual(entry.kind, "file" if path.endswith(".txt") else "module")
                    if entry.kind == "module":
                        self.assertEqual(entry.type, pathlib.Path(path).suffix[1:].upper())
        with self.assertRaises(ValueError):
            len(folder)  # closed

    def test_threads_read_one_folder_at_once(self):
        folder = zpk.Folder(self.pack())
        self.addCleanup(folder.close)
        wrong = []

        def read_all():
            for _ in range(5):
                for path, data in self.files.items():
                    if folder.read(path) != data:
                        wrong.append(path)

        threads = [threading.Thread(target=read_all) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(wrong, [])

    def test_failures_are_errors_with_status_and_words(self):
        packed = self.pack("secret")
        (self.dir / "plain").mkdir()
        for path, status in [(self.dir / "missing", zpk.ZPK_ERROR_NO_FOLDER),
                             (self.dir / "plain", zpk.ZPK_ERROR_NO_FOLDER),
                             (self.dir / "music" / "readme.txt", zpk.ZPK_ERROR_NO_FOLDER)]:
            with self.subTest(path=path), self.assertRaises(zpk.Error) as caught:
                zpk.Folder(path)
            self.assertEqual(caught.exception.status, status)
            self.assertIn(path.name, caught.exception.words)
        module = next(p for p in self.files if not p.endswith(".txt"))
        with zpk.Folder(packed, "wrong") as folder:
            with self.assertRaises(zpk.Error) as caught:
                folder.read(module)
            self.assertEqual(caught.exception.status, zpk.ZPK_ERROR_WRONG_PASSWORD)
            with self.assertRaises(zpk.Error) as caught:
                folder.read("music/not-there.it")
            self.assertEqual(caught.exception.status, zpk.ZPK_ERROR_NOT_RECORDED)
            self.assertIn("not-there.it", caught.exception.words)
        with zpk.Folder(packed, "secret") as folder:
            self.assertEqual(folder.read(module), self.files[module])


if __name__ == "__main__":
    unittest.main()
