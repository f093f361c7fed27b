"""The lake's files: where each table's parts live, the manifest that names
them, and the three ways a file of the lake changes (a file published, a
manifest replaced, a file removed), on any filesystem pyarrow knows.

Layout, under LAKE:

    <database>.<table>/source=<NAME>/_krune_manifest.json
    <database>.<table>/source=<NAME>/[date=<YYYY-MM-DD>/]part-<first>-<last>.parquet
    <database>.<table>/source=<NAME>/snapshot.parquet            (relational tables)

The manifest is the commit point. A part is written whole under a temporary
name, renamed to its own, and only then named by the manifest; a file under
a source folder that the manifest does not name is a leftover of a sync or
compaction that was cut short, and the next one removes it before it writes
anything. Names starting with "." or "_" (temporaries, the manifest) are the
ones Spark, DuckDB's globs and pyarrow.dataset leave out.

Filesystems: where a rename is atomic and cheap (local, HDFS), parts and
manifests are written under a temporary name and renamed. On object stores
(S3, GCS) a rename is a copy, and an object appears only once its upload is
complete, so parts and manifests are written under their own names directly
(a relational snapshot excepted: it replaces a named file, so it is written
aside and copied); the manifest is still written after the parts it names. Local files are
flushed to the device (fsync of the file, then of its folder) before the
next step relies on them."""

import json
import os
import posixpath
import re
import signal

import pyarrow as pa
import pyarrow.fs as pafs
import pyarrow.parquet as pq

MANIFEST = "_krune_manifest.json"
SNAPSHOT = "snapshot.parquet"
MANIFEST_FORMAT = 1
# Parquet row groups: as the export writes them.
ROW_GROUP_ROWS = 1 << 20
# Letters, digits, ".", "_" and "-": a folder name on every filesystem and
# object store, and no way out of the lake ("..").
_SOURCE_NAME = re.compile(r"[A-Za-z0-9._-]+")
_PART_NAME = re.compile(r"part-(\d+)-(\d+)\.parquet")


class LakeError(Exception):
    """The lake cannot be used as asked: not writable, a manifest that does
    not read, a table whose records no longer match what the lake holds."""


def check_source(name):
    if not _SOURCE_NAME.fullmatch(name) or ".." in name:
        raise LakeError("%r is not a usable source name: use letters, digits, '.', '_' and '-', "
                        "and no '..'" % name)
    return name


def check_folder_name(kind, name):
    """Database and table names become the folder name <database>.<table>,
    which readers skip when it starts with "." or "_"."""
    hidden = kind == "database" and name.startswith((".", "_"))
    if not name or "/" in name or "\\" in name or "\0" in name or hidden:
        raise LakeError("the %s name %r cannot name a folder of the lake" % (kind, name))


def part_name(first, last):
    return "part-%d-%d.parquet" % (first, last)


class _FileChanges:
    """Counts the lake's file changes. KRUNE_LAKE_CHANGE_LOG names a file
    that gets one line per change, and KRUNE_LAKE_KILL_AT=n makes the process
    kill itself (SIGKILL) just before the n-th: the crash-point tests walk
    every change of a sync or compaction this way. Unset, nothing happens."""

    def __init__(self):
        self.count = 0
        self.kill_at = int(os.environ.get("KRUNE_LAKE_KILL_AT", "0") or 0)
        self.log = os.environ.get("KRUNE_LAKE_CHANGE_LOG")

    def __call__(self, what, path):
        self.count += 1
        if self.log:
            with open(self.log, "a") as f:
                f.write("%d %s %s%s\n" % (self.count, what, path, " KILL" if self.count == self.kill_at else ""))
        if self.count == self.kill_at:
            os.kill(os.getpid(), signal.SIGKILL)


_change = _FileChanges()


class Lake:
    def __init__(self, location):
        try:
            if "://" in location:
                self.fs, self.root = pafs.FileSystem.from_uri(location)
            else:
                self.fs, self.root = pafs.LocalFileSystem(), os.path.abspath(location)
        except (pa.ArrowException, ValueError, OSError) as e:
            raise LakeError("cannot open the lake %s: %s" % (location, e)) from None
        self.location = location
        self.local = self.fs.type_name == "local"
        self.renames = self.fs.type_name in ("local", "hdfs")

    def join(self, *parts):
        return posixpath.join(self.root, *parts) if not self.local else os.path.join(self.root, *parts)

    def source_folder(self, database, table, source):
        return self.join("%s.%s" % (database, table), "source=" + source)

    def check_writable(self, source):
        """Creates the lake's folder if missing and writes and removes a
        file in it: a lake that cannot be written fails here, before any
        table is read."""
        probe = self.join(".krune-probe-%s-%d" % (source, os.getpid()))
        try:
            self.fs.create_dir(self.root, recursive=True)
            with self.fs.open_output_stream(probe) as out:
                out.write(b"krune")
            self.fs.delete_file(probe)
        except (OSError, pa.ArrowException) as e:
            raise LakeError("cannot write to the lake %s: %s" % (self.location, e)) from None

    def lock(self, source):
        """On a local lake, an exclusive lock per source held until the
        process ends: two syncs or compactions of one source never run at
        once (they would both take the same records). Other filesystems
        offer no lock: run one sync per source there."""
        if not self.local:
            return None
        import fcntl
        path = self.join(".krune-lock-%s" % source)
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise LakeError("another lake sync or compact of source %r is running on %s"
                            % (source, self.location)) from None
        return fd

    def dataset_names(self):
        """The <database>.<table> folders of the lake."""
        infos = self.fs.get_file_info(pafs.FileSelector(self.root, allow_not_found=True))
        return sorted(i.base_name for i in infos
                      if i.type == pafs.FileType.Directory and not i.base_name.startswith((".", "_")))

    # ------------------------------------------------------------ manifest

    def read_manifest(self, folder):
        path = self.join(folder, MANIFEST)
        try:
            with self.fs.open_input_stream(path) as f:
                raw = f.read()
        except FileNotFoundError:
            return None
        except (OSError, pa.ArrowException) as e:
            if self.fs.get_file_info(path).type == pafs.FileType.NotFound:
                return None
            raise LakeError("cannot read %s: %s" % (path, e)) from None
        try:
            manifest = json.loads(raw)
        except ValueError as e:
            raise LakeError("%s is not readable: %s" % (path, e)) from None
        if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT \
                or not isinstance(manifest.get("parts"), list):
            raise LakeError("%s is not a manifest this version reads" % path)
        return manifest

    def write_manifest(self, folder, manifest):
        manifest = dict(manifest, format=MANIFEST_FORMAT)
        text = json.dumps(manifest, indent=1, sort_keys=True).encode()
        final = self.join(folder, MANIFEST)
        if not self.renames:
            _change("manifest", final)
            with self.fs.open_output_stream(final) as out:
                out.write(text)
            return
        temporary = self.join(folder, ".%s.tmp" % MANIFEST)
        _change("write", temporary)
        with self.fs.open_output_stream(temporary) as out:
            out.write(text)
        self._publish(temporary, final)

    # ------------------------------------------------------------ parts

    def new_part(self, folder, relative, schema):
        """A PartWriter for the part `relative` (to the source folder)."""
        final = self.join(folder, *relative.split("/"))
        self.fs.create_dir(posixpath.dirname(final) if not self.local else os.path.dirname(final), recursive=True)
        # The snapshot replaces a file the manifest names: it is always
        # written aside first (on an object store the move is a copy), so a
        # failed write never touches the one in place.
        if self.renames or relative == SNAPSHOT:
            head, tail = (os.path.split(final) if self.local else posixpath.split(final))
            temporary = self.join(head, "." + tail + ".tmp")
        else:
            temporary = final
        _change("write", temporary)
        return PartWriter(self, folder, relative, temporary, final, schema)

    def _publish(self, temporary, final):
        if self.local:
            _sync_path(temporary)
        _change("rename", final)
        self.fs.move(temporary, final)
        if self.local:
            _sync_path(os.path.dirname(final))

    def remove(self, path):
        _change("remove", path)
        try:
            self.fs.delete_file(path)
        except FileNotFoundError:
            pass

    def remove_unnamed(self, folder, manifest):
        """Removes every file under `folder` the manifest does not name
        (parts and temporaries of a sync or compaction cut short). Returns
        how many."""
        named = {p["path"] for p in manifest["parts"]} if manifest else set()
        named.add(MANIFEST)
        infos = self.fs.get_file_info(pafs.FileSelector(folder, recursive=True, allow_not_found=True))
        removed = 0
        for info in infos:
            if info.type != pafs.FileType.File:
                continue
            relative = info.path[len(folder):].lstrip("/")
            if relative not in named:
                self.remove(info.path)
                removed += 1
        return removed

    def file_size(self, path):
        return self.fs.get_file_info(path).size


class PartWriter:
    """One Parquet part being written (zstd, the export's row groups).
    publish() makes it visible under its name; discard() removes it."""

    def __init__(self, lake, folder, relative, temporary, final, schema):
        self.lake, self.folder, self.relative, self.temporary, self.final = lake, folder, relative, temporary, final
        self.rows = 0
        self.published = False
        self.writer = pq.ParquetWriter(temporary, schema, compression="zstd", filesystem=lake.fs)

    def rename(self, relative):
        """Publish under `relative` instead (a run of records whose last
        record was not known when it began). On an object store the part is
        then copied once."""
        self.relative = relative
        self.final = self.lake.join(self.folder, *relative.split("/"))

    def write(self, table):
        self.writer.write_table(table, row_group_size=ROW_GROUP_ROWS)
        self.rows += table.num_rows

    def close(self):
        if self.writer is not None:
            self.writer.close()
            self.writer = None

    def publish(self):
        self.close()
        if self.temporary != self.final:
            self.lake._publish(self.temporary, self.final)
        self.published = True
        return self.lake.file_size(self.final)

    def discard(self):
        try:
            self.close()
        finally:
            self.lake.remove(self.temporary)
        if self.lake.local and "/" in self.relative:
            # A date folder this part began stays only if it holds another.
            try:
                os.rmdir(os.path.dirname(self.temporary))
            except OSError:
                pass


def _sync_path(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
