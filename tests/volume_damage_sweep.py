#!/usr/bin/env python3
"""Damage sweep over NTFS, ext2 and ext3 volumes. Each volume is made by the real
tool (mkntfs, mke2fs) inside a partitioned disk image and given a few files and
directories; then one thing at a time is damaged:

  NTFS  a field of a system file's record header, of an attribute header (sizes,
        flags, VCNs, run-list offset), the run list's bytes and first run, the
        index root and the root directory's first index block, $Bitmap and $MFT's
        bitmap contents, torn update sequences, and seeded byte flips in the first
        MFT records and in the root's index block;
  ext2  a superblock field, a group descriptor field, an inode field (mode, size,
        links, blocks, flags, block pointers), a directory entry's inode, rec_len,
        name_len and type, the bitmaps' contents, and seeded byte flips in the
        superblock, descriptors, bitmaps and inode table.

On each damaged image zkaccess lists it, copies it out and checks it with the
disk attached read-only, then copies a file in, makes a directory, renames a file
and deletes one with the disk writable. A case fails when a run is killed by a
signal, runs past its time, prints a sanitizer report, changes a read-only disk,
writes outside the partition, or when a file the peer (ntfscat, debugfs) read
before the writes is gone or changed afterwards (the rename and the delete
accounted for) -- unless the peer, making the changes the program made (those
that succeeded) on the same damaged image (ntfs-3g when it can mount, debugfs -w),
loses that file too.

    tests/volume_damage_sweep.py --zkaccess build/a/zkaccess            # short form
    ZK_FULL_SWEEPS=1 tests/volume_damage_sweep.py --zkaccess build/a/zkaccess
Options: --fs ntfs,ext2,ext3, --full, --jobs N, --seed N, --flips N (seeded flip
cases per file system; 5 short, 200 full), --timeout SECONDS (per run, 60),
--match TEXT (only the cases whose label holds TEXT), --start N (skip the first N
cases of each file system), --list (print the cases), --keep DIR (leave each
failing damaged image there; with --match every one), -v (a line per case with
the exit codes of the seven runs and its time; a * marks a write that failed and
still changed the image, counted in the last line but no failure here).
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

START = 2048   # partition start sector
FILES = [      # (path, size); directories follow from the paths
    ('a.txt', 10), ('b.bin', 3000), ('c.bin', 70000), ('Sub dir/d.txt', 100),
    ('Sub dir/Deeper/e.bin', 20000), ('Sub dir/Deeper/empty', 0),
] + [('many/file %02d.txt' % i, 40 + i) for i in range(24)]
NEW_FILE = 'newfile.txt'
RENAMED = ('b.bin', 'renamed.bin')
DELETED = 'c.bin'


# No file a run writes may grow past this: a damaged size must not fill the disk
# with what the peer or a copy out reads. A write past it fails (SIGXFSZ is ignored).
FILE_CAP = 64 << 20


def run(cmd, timeout=60, stdout=subprocess.PIPE, **kw):
    return subprocess.run(['prlimit', '--fsize=%d' % FILE_CAP, '--'] + cmd, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=timeout, restore_signals=False, **kw)


def file_sha(path):
    """sha256 of a file the peer wrote, or None when it reached the cap."""
    if os.path.getsize(path) >= FILE_CAP:
        return None
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            h.update(chunk)
    return h.hexdigest()


def u(data, off, width):
    return int.from_bytes(data[off:off + width], 'little')


def put(data, off, width, value):
    data[off:off + width] = (value & ((1 << (8 * width)) - 1)).to_bytes(width, 'little')


def sha(data):
    return hashlib.sha256(data).hexdigest()


# ---- disks ----------------------------------------------------------------------

class Disk:
    def __init__(self, fs, sectors, ptype):
        self.fs, self.sectors, self.ptype = fs, sectors, ptype
        self.lo, self.hi = START * 512, (START + sectors) * 512

    def part(self, image):
        with open(image, 'rb') as f:
            f.seek(self.lo)
            return bytearray(f.read(self.hi - self.lo))

    def paste(self, image, part):
        with open(image, 'r+b') as f:
            f.seek(self.lo)
            f.write(part)

    def outside(self, image):
        with open(image, 'rb') as f:
            data = f.read()
        return sha(data[:self.lo] + data[self.hi:])


def host_files(work):
    files = os.path.join(work, 'files')
    rnd = random.Random(68)
    for name, size in FILES:
        p = os.path.join(files, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, 'wb') as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(size)))
    return files


def blank_disk(work, disk, name):
    image = os.path.join(work, name)
    with open(image, 'wb') as f:
        f.truncate((START + disk.sectors + 2048) * 512)
    run(['sfdisk', '-q', image], input=('label: dos\n%d,%d,%s\n' % (START, disk.sectors, disk.ptype)).encode(),
        check=True)
    return image


def make_ntfs(work, zk, files):
    disk = Disk('ntfs', 16384, '7')
    image = blank_disk(work, disk, 'ntfs.img')
    part = os.path.join(work, 'ntfs.part')
    with open(part, 'wb') as f:
        f.truncate(disk.hi - disk.lo)
    run(['mkntfs', '-q', '-F', '-f', '-c', '1024', '-p', str(START), '-H', '255', '-S', '63', '-L', 'sweep', part],
        check=True)
    with open(part, 'rb') as f:
        disk.paste(image, f.read())
    # ntfscp makes no directories: the program makes them on the sound volume
    # (ntfsfix and ntfsls check the result below).
    dirs = sorted({os.path.dirname(n) for n, _ in FILES if os.path.dirname(n)})
    args = []
    for d in dirs:
        args += ['-mkdir', '1:\\' + d.replace('/', '\\')]
    zk_env = base_env(work, image)
    r = run([zk] + args, env=zk_env, cwd=work, timeout=120)
    if r.returncode != 0:
        sys.exit('making the directories failed: %s' % r.stderr.decode(errors='replace'))
    with open(part, 'wb') as f:
        f.write(disk.part(image))
    for name, _ in FILES:
        run(['ntfscp', '-f', part, os.path.join(files, name), '/' + name], check=True)
    run(['ntfsfix', '-n', part], check=True)
    with open(part, 'rb') as f:
        disk.paste(image, f.read())
    return disk, image


def make_ext(work, fs, files):
    # Only the features the program takes (see the README).
    features = ['-O', '^ext_attr,^resize_inode,^dir_index']
    if fs == 'ext2':
        disk, args = Disk('ext2', 8192, '83'), ['-t', 'ext2', '-b', '1024', '-g', '2048'] + features
    else:
        disk, args = Disk('ext3', 16384, '83'), ['-t', 'ext3', '-b', '1024', '-g', '4096', '-J', 'size=1'] + features
    image = blank_disk(work, disk, fs + '.img')
    part = os.path.join(work, fs + '.part')
    run(['mke2fs', '-q', '-F'] + args + ['-d', files, part, '%dk' % (disk.sectors // 2)], check=True)
    run(['e2fsck', '-fn', part], check=True)
    with open(part, 'rb') as f:
        disk.paste(image, f.read())
    return disk, image


# ---- the peer ----------------------------------------------------------------------

def peer_tree(disk, image, scratch):
    """sha256 of every file the peer reads, by path."""
    part = os.path.join(scratch, 'peer.part')
    with open(part, 'wb') as f:
        f.write(disk.part(image))
    if disk.fs == 'ntfs':
        return ntfs_tree(part, os.path.join(scratch, 'peer.out'))
    return ext_tree(part, os.path.join(scratch, 'peer.out'))


def ntfs_tree(part, out):
    found = {}

    def walk(path, depth):
        if depth > 8:
            return
        try:
            r = run(['ntfsls', '-f', '-F', '-p', path or '/', part], timeout=30)
        except subprocess.TimeoutExpired:
            return
        for line in r.stdout.decode(errors='replace').splitlines():
            name = line.rstrip('\n')
            if not name or name in ('./', '../') or name.startswith('$'):
                continue
            if name.endswith('/'):
                walk(path + '/' + name[:-1], depth + 1)
                continue
            name = name.rstrip('*@|=')
            try:
                with open(out, 'wb') as f:
                    c = run(['ntfscat', '-f', part, path + '/' + name], timeout=30, stdout=f)
            except subprocess.TimeoutExpired:
                continue
            # A read the peer reports an error on is no read.
            digest = file_sha(out)
            if c.returncode == 0 and not c.stderr.strip() and digest:
                found[(path + '/' + name).lstrip('/')] = digest
            os.remove(out)
    walk('', 0)
    return found


def ext_tree(part, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    files, seen = [], set()

    def walk(path, depth):
        # ls -p: /inode/mode/uid/gid/name/size/ a line.
        try:
            r = run(['debugfs', '-R', 'ls -p "%s"' % (path or '/'), part], timeout=30)
        except subprocess.TimeoutExpired:
            return
        for line in r.stdout.decode(errors='replace').splitlines():
            bits = line.split('/')
            if len(bits) != 8 or bits[5] in ('.', '..', '') or not bits[1].isdigit():
                continue
            name, mode = path + '/' + bits[5], bits[2]
            if mode.startswith('04') and depth < 8 and bits[1] not in seen:
                seen.add(bits[1])
                walk(name, depth + 1)
            elif mode.startswith('10') and bits[6].isdigit() and int(bits[6]) < FILE_CAP:
                files.append(name)
    walk('', 0)
    script = os.path.join(out, 'dump.cmds')
    with open(script, 'w') as f:
        for n, name in enumerate(files):
            f.write('dump "%s" %s\n' % (name, os.path.join(out, str(n))))
    try:
        run(['debugfs', '-f', script, part], timeout=60, stdout=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        pass
    found = {}
    for n, name in enumerate(files):
        p = os.path.join(out, str(n))
        digest = file_sha(p) if os.path.isfile(p) else None
        if digest:
            found[name.lstrip('/')] = digest
    shutil.rmtree(out, ignore_errors=True)
    return found


def peer_writes(disk, image, scratch, host_file, steps):
    """The changes the program made (steps: names from WRITES) made by the peer on the image."""
    part = os.path.join(scratch, 'peerw.part')
    with open(part, 'wb') as f:
        f.write(disk.part(image))
    if disk.fs == 'ntfs':
        shell = {'copy in': 'cp "$1" "$2/"', 'mkdir': 'mkdir "$2/newdir"',
                 'rename': 'mv "$2/%s" "$2/%s"' % RENAMED, 'delete': 'rm -f "$2/%s"' % DELETED}
        mnt = os.path.join(scratch, 'mnt')
        os.makedirs(mnt, exist_ok=True)
        try:
            if run(['ntfs-3g', part, mnt], timeout=30).returncode == 0:
                try:
                    run(['sh', '-c', '; '.join(shell[s] for s in steps) or 'true', 'sh', host_file, mnt],
                        timeout=60)
                finally:
                    run(['umount', mnt], timeout=60)
        except subprocess.TimeoutExpired:
            run(['umount', '-l', mnt], timeout=60)
    else:
        # debugfs has no rename: a new link, then the old one goes.
        cmds = {'copy in': 'write %s %s\n' % (host_file, NEW_FILE), 'mkdir': 'mkdir newdir\n',
                'rename': 'ln %s %s\nunlink %s\n' % (RENAMED[0], RENAMED[1], RENAMED[0]),
                'delete': 'rm %s\n' % DELETED}
        script = os.path.join(scratch, 'peer.cmds')
        with open(script, 'w') as f:
            f.write(''.join(cmds[s] for s in steps))
        try:
            run(['debugfs', '-w', '-f', script, part], timeout=60)
        except subprocess.TimeoutExpired:
            pass
    with open(part, 'rb') as f:
        data = f.read()
    copy = os.path.join(scratch, 'peerw.img')
    shutil.copyfile(image, copy)
    disk.paste(copy, data)
    return peer_tree(disk, copy, scratch)


# ---- the program -----------------------------------------------------------------

def base_env(work, disks):
    env = dict(os.environ)
    env.update(ZK_DISKS=disks, ZK_STATE=os.path.join(work, 'state'), TZ='UTC')
    env.setdefault('ASAN_OPTIONS', 'detect_leaks=1')
    env.setdefault('UBSAN_OPTIONS', 'print_stacktrace=1')
    return env


READS = [
    ('list', lambda out: ['-recursive', 'yes', '-list', '1:\\']),
    ('copy out', lambda out: ['-recursive', 'yes', '-copy', '1:\\*', out + '/']),
    ('check', lambda out: ['-check-disk', '1:']),
]
WRITES = [
    ('copy in', lambda host: ['-copy', host, '1:\\']),
    ('mkdir', lambda host: ['-mkdir', '1:\\newdir']),
    ('rename', lambda host: ['-rename', '1:\\' + RENAMED[0], RENAMED[1]]),
    ('delete', lambda host: ['-delete', '1:\\' + DELETED]),
]


def zk_run(zk, scratch, disks, name, args, timeout, problems, codes):
    try:
        r = run([zk] + args, env=base_env(scratch, disks), cwd=scratch, timeout=timeout)
    except subprocess.TimeoutExpired:
        problems.append('%s: no end within %d s' % (name, timeout))
        codes.append('T')
        return None
    err = r.stderr.decode(errors='replace')
    codes.append(str(r.returncode))
    if r.returncode < 0:
        problems.append('%s: killed by signal %d' % (name, -r.returncode))
    if 'Sanitizer' in err or 'runtime error:' in err:
        problems.append('%s: sanitizer report\n%s' % (name, err[:3000]))
    return r


def sweep_case(zk, disk, base, scratch, damage, timeout, host_file):
    image = os.path.join(scratch, 'case.img')
    shutil.copyfile(base, image)
    part = disk.part(image)
    damage(part)
    disk.paste(image, part)
    damaged = os.path.join(scratch, 'damaged.img')
    shutil.copyfile(image, damaged)
    problems, codes = [], []
    before = peer_tree(disk, image, scratch)
    outside = disk.outside(image)
    with open(image, 'rb') as f:
        whole = sha(f.read())
    out = os.path.join(scratch, 'out')
    for name, args in READS:
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        zk_run(zk, scratch, image + ',ro', name, args(out), timeout, problems, codes)
    with open(image, 'rb') as f:
        if sha(f.read()) != whole:
            problems.append('a read-only disk was changed')
    done = {}
    for name, args in WRITES:
        with open(image, 'rb') as f:
            was = sha(f.read())
        r = zk_run(zk, scratch, image, name, args(host_file), timeout, problems, codes)
        done[name] = r is not None and r.returncode == 0
        with open(image, 'rb') as f:
            if not done[name] and sha(f.read()) != was:
                codes[-1] += '*'   # failed, and changed the image
    if disk.outside(image) != outside:
        problems.append('bytes outside the partition were changed')
    after = peer_tree(disk, image, scratch)
    expected = dict(before)
    if done['rename'] and RENAMED[0] in expected:
        expected[RENAMED[1]] = expected.pop(RENAMED[0])
    if done['delete']:
        expected.pop(DELETED, None)
    lost = [p for p, digest in sorted(expected.items()) if after.get(p) != digest]
    if lost:
        peer = peer_writes(disk, damaged, scratch, host_file, [n for n, _ in WRITES if done[n]])

        def peer_keeps(p):
            where = set(RENAMED) if p in RENAMED else {p}
            return any(peer.get(w) == expected[p] for w in where)
        own = [p for p in lost if peer_keeps(p)]
        if own:
            problems.append('files %s (the peer making the same changes keeps them)' % ', '.join(
                '%s %s' % (p, 'changed' if p in after else 'lost') for p in own[:8]))
        codes.append('lost %s, peer too %d' % (', '.join(lost[:4]) + (' ...' if len(lost) > 4 else ''),
                                                len(lost) - len(own)))
    return problems, codes


# ---- NTFS damage ------------------------------------------------------------------

def unfix(data, off, size):
    """A multi-sector record with its update sequence undone, and the sequence's place."""
    rec = bytearray(data[off:off + size])
    usa, count = u(rec, 4, 2), u(rec, 6, 2)
    assert 0 < usa and usa + 2 * count <= size and count - 1 <= size // 512, 'bad update sequence'
    for i in range(1, count):
        rec[i * 512 - 2:i * 512] = rec[usa + 2 * i:usa + 2 * i + 2]
    return rec, usa, count


def refix(data, off, rec, usa, count):
    for i in range(1, count):
        rec[usa + 2 * i:usa + 2 * i + 2] = rec[i * 512 - 2:i * 512]
        rec[i * 512 - 2:i * 512] = rec[usa:usa + 2]
    data[off:off + len(rec)] = rec


def runs_of(pairs):
    runs, lcn, at = [], 0, 0
    while pairs[at]:
        lb, ob = pairs[at] & 15, pairs[at] >> 4
        assert lb and at + 1 + lb + ob <= len(pairs), 'bad run'
        length = u(pairs, at + 1, lb)
        delta = int.from_bytes(pairs[at + 1 + lb:at + 1 + lb + ob], 'little', signed=True)
        lcn += delta
        runs.append((length, lcn if ob else None))
        at += 1 + lb + ob
    return runs


def encode_runs(runs):
    out, last = bytearray(), 0
    for length, lcn in runs:
        lb = max(1, (length.bit_length() + 8) // 8)
        body = length.to_bytes(lb, 'little')
        if lcn is None:
            out += bytes([lb]) + body
            continue
        delta = lcn - last
        ob = 1
        while not -(1 << (8 * ob - 1)) <= delta < (1 << (8 * ob - 1)):
            ob += 1
        out += bytes([ob << 4 | lb]) + body + delta.to_bytes(ob, 'little', signed=True)
        last = lcn
    return out + b'\0'


class Ntfs:
    def __init__(self, part):
        self.sector = u(part, 11, 2)
        self.cluster = self.sector * part[13]
        raw = struct.unpack_from('<b', part, 64)[0]
        self.record = 1 << -raw if raw < 0 else raw * self.cluster
        self.clusters = u(part, 40, 8) * self.sector // self.cluster
        self.mft = u(part, 48, 8) * self.cluster
        # The $MFT's runs, for records past the first run.
        rec, _, _ = unfix(part, self.mft, self.record)
        at = self.attr(rec, 0x80, '')
        self.mft_runs = runs_of(rec[at + u(rec, at + 0x20, 2):at + u(rec, at + 4, 4)])

    def record_off(self, number):
        vcn_bytes = number * self.record
        vcn = 0
        for length, lcn in self.mft_runs:
            if vcn_bytes < (vcn + length) * self.cluster:
                return lcn * self.cluster + vcn_bytes - vcn * self.cluster
            vcn += length
        raise AssertionError('record %d past the MFT' % number)

    @staticmethod
    def attr(rec, kind, name):
        at = u(rec, 20, 2)
        want = name.encode('utf-16-le')
        while at + 16 <= len(rec):
            t, length = u(rec, at, 4), u(rec, at + 4, 4)
            assert t != 0xFFFFFFFF and length, 'no attribute 0x%X %s' % (kind, name)
            n, noff = rec[at + 9], u(rec, at + 10, 2)
            if t == kind and bytes(rec[at + noff:at + noff + 2 * n]) == want:
                return at
            at += length
        raise AssertionError('no attribute')

    def edit(self, part, number, change):
        off = self.record_off(number)
        rec, usa, count = unfix(part, off, self.record)
        assert rec[:4] == b'FILE', 'no record %d' % number
        change(rec)
        refix(part, off, rec, usa, count)

    def first_data(self, part, number, kind, name):
        """The byte offset of a non-resident attribute's first cluster, or of a resident value."""
        rec, _, _ = unfix(part, self.record_off(number), self.record)
        at = self.attr(rec, kind, name)
        if not rec[at + 8]:
            return self.record_off(number) + at + u(rec, at + 0x14, 2), u(rec, at + 0x10, 4)
        runs = runs_of(rec[at + u(rec, at + 0x20, 2):at + u(rec, at + 4, 4)])
        return runs[0][1] * self.cluster, u(rec, at + 0x38, 8)


def ntfs_names(part_path):
    """Record numbers of a few user files and directories, from ntfsls -i."""
    numbers = {}
    for path in ('/', '/Sub dir'):
        r = run(['ntfsls', '-f', '-i', '-F', '-p', path, part_path])
        for line in r.stdout.decode(errors='replace').splitlines():
            bits = line.split(None, 1)
            if len(bits) == 2 and bits[0].isdigit():
                numbers[(path.rstrip('/') + '/' + bits[1].rstrip('/')).lstrip('/')] = int(bits[0])
    return numbers


SIZES8 = lambda orig, ntfs: [0, 1, orig + ntfs.cluster, 1 << 62, (1 << 64) - 1, ntfs.clusters * ntfs.cluster,
                             orig * 2 + 7, orig - 1]


def ntfs_cases(part, numbers, flips, seed):
    ntfs = Ntfs(part)
    cases = []   # (label, damage, key): key cases stay in the short form

    def add(label, damage, key=False):
        trial = bytearray(part)
        try:
            damage(trial)
        except AssertionError:
            return
        if trial != part:
            cases.append(('NTFS ' + label, damage, key))

    records = [(0, '$MFT'), (1, '$MFTMirr'), (2, '$LogFile'), (5, 'root'), (6, '$Bitmap'), (8, '$BadClus'),
               (9, '$Secure'), (10, '$UpCase'), (11, '$Extend')]
    records += [(numbers[n], n) for n in ('Sub dir', DELETED, 'many') if n in numbers]
    header = [(0x04, 2, 'update sequence offset'), (0x06, 2, 'update sequence count'), (0x10, 2, 'sequence'),
              (0x12, 2, 'links'), (0x14, 2, 'first attribute'), (0x16, 2, 'flags'), (0x18, 4, 'bytes in use'),
              (0x1C, 4, 'bytes allocated'), (0x20, 8, 'base record')]
    for number, rname in records:
        rec0, _, _ = unfix(part, ntfs.record_off(number), ntfs.record)
        for off, width, fname in header:
            orig = u(rec0, off, width)
            top = (1 << (8 * width)) - 1
            for value in dict.fromkeys([0, top, orig + 1, orig + 8, orig * 2, 1]):
                if value == orig or value > top:
                    continue
                if off in (4, 6):   # the sequence's own place: written as is
                    def damage(p, number=number, off=off, width=width, value=value):
                        put(p, ntfs.record_off(number) + off, width, value)
                else:
                    def damage(p, number=number, off=off, width=width, value=value):
                        ntfs.edit(p, number, lambda rec: put(rec, off, width, value))
                add('%s record %s := %d' % (rname, fname, value), damage,
                    key=(number in (0, 6) and off in (0x12, 0x16, 0x18) and value == 0))

        def tear(p, number=number):
            p[ntfs.record_off(number) + 1022] ^= 0xFF
        add('%s record torn' % rname, tear, key=number in (0, 5, 6))

    nonres = [(0x04, 4, 'length'), (0x08, 1, 'non-resident'), (0x09, 1, 'name length'), (0x0C, 2, 'flags'),
              (0x10, 8, 'lowest vcn'), (0x18, 8, 'highest vcn'), (0x20, 2, 'runs offset'),
              (0x22, 2, 'compression unit'), (0x28, 8, 'allocated size'), (0x30, 8, 'data size'),
              (0x38, 8, 'initialized size')]
    resident = [(0x04, 4, 'length'), (0x08, 1, 'non-resident'), (0x0C, 2, 'flags'), (0x10, 4, 'value length'),
                (0x14, 2, 'value offset')]
    attrs = [(0, 0x80, '', '$MFT'), (0, 0xB0, '', '$MFT bitmap'), (1, 0x80, '', '$MFTMirr'),
             (2, 0x80, '', '$LogFile'), (6, 0x80, '', '$Bitmap'), (7, 0x80, '', '$Boot'),
             (8, 0x80, '$Bad', '$BadClus:$Bad'), (9, 0x80, '$SDS', '$Secure:$SDS'),
             (9, 0x90, '$SII', '$Secure:$SII root'), (10, 0x80, '', '$UpCase'), (5, 0xA0, '$I30', 'root allocation'),
             (5, 0xB0, '$I30', 'root index bitmap'), (5, 0x90, '$I30', 'root index root')]
    for name in ('Sub dir', DELETED, 'many'):
        if name in numbers:
            attrs.append((numbers[name], 0x80, '', name + ' data'))
            attrs.append((numbers[name], 0xA0, '$I30', name + ' allocation'))
            attrs.append((numbers[name], 0x90, '$I30', name + ' index root'))
    keys = {('$Bitmap', 0x38), ('$Bitmap', 'lcn'), ('$MFTMirr', 'lcn'), ('$MFT bitmap', 'lcn'),
            ('$Secure:$SDS', 'lcn'), ('root allocation', 0x30), ('root allocation', 0x28), ('$MFT', 0x30),
            (DELETED + ' data', 'lcn'), ('root index root', 0x10)}
    for number, kind, aname, label in attrs:
        try:
            rec0, _, _ = unfix(part, ntfs.record_off(number), ntfs.record)
            at0 = Ntfs.attr(rec0, kind, aname)
        except AssertionError:
            continue
        fields = nonres if rec0[at0 + 8] else resident
        for off, width, fname in fields:
            orig = u(rec0, at0 + off, width)
            top = (1 << (8 * width)) - 1
            if width == 8:
                values = SIZES8(orig, ntfs)
            elif width == 1:
                values = [0, 1, 0xFF, orig ^ 1]
            elif off == 0x0C:
                values = [1, 0x4000, 0x8000, 0xFFFF]
            else:
                values = [0, top, orig + 8, orig - 8, 1]
            for i, value in enumerate(dict.fromkeys(v & top for v in values)):
                if value == orig:
                    continue

                def damage(p, number=number, kind=kind, aname=aname, off=off, width=width, value=value):
                    def change(rec):
                        put(rec, Ntfs.attr(rec, kind, aname) + off, width, value)
                    ntfs.edit(p, number, change)
                add('%s %s := %d' % (label, fname, value), damage, key=(label, off) in keys and i < 3)
        if not rec0[at0 + 8]:
            continue
        pairs_at = at0 + u(rec0, at0 + 0x20, 2)
        try:
            runs0 = runs_of(rec0[pairs_at:at0 + u(rec0, at0 + 4, 4)])
        except AssertionError:
            continue
        if not runs0 or runs0[0][1] is None:
            continue
        first_len, first_lcn = runs0[0]
        for what, value in [('lcn', 0), ('lcn', 1), ('lcn', ntfs.clusters - 1), ('lcn', ntfs.clusters + 10),
                            ('lcn', ntfs.mft // ntfs.cluster), ('lcn', -5), ('lcn', 1 << 40),
                            ('length', 0), ('length', first_len + 1), ('length', ntfs.clusters),
                            ('length', 1 << 40)]:
            def damage(p, number=number, kind=kind, aname=aname, what=what, value=value):
                def change(rec):
                    at = Ntfs.attr(rec, kind, aname)
                    poff, length = u(rec, at + 0x20, 2), u(rec, at + 4, 4)
                    runs = runs_of(rec[at + poff:at + length])
                    runs[0] = (runs[0][0], value) if what == 'lcn' else (value, runs[0][1])
                    pairs = encode_runs(runs)
                    assert poff + len(pairs) <= length, 'runs do not fit'
                    rec[at + poff:at + length] = pairs + bytes(length - poff - len(pairs))
                ntfs.edit(p, number, change)
            add('%s first run %s := %d' % (label, what, value), damage,
                key=(label, what) in keys and value in (0, ntfs.clusters + 10))
        # Raw run-list bytes: the first pair's header and its first length byte.
        for index, value in [(0, 0x00), (0, 0xFF), (0, 0x88), (0, 0x0F), (0, 0xF1), (1, 0x00), (1, 0xFF)]:
            def damage(p, number=number, kind=kind, aname=aname, index=index, value=value):
                def change(rec):
                    at = Ntfs.attr(rec, kind, aname)
                    rec[at + u(rec, at + 0x20, 2) + index] = value
                ntfs.edit(p, number, change)
            add('%s run byte %d := 0x%02X' % (label, index, value), damage, key=label == '$Bitmap' and index == 0
                and value == 0xFF)

    # Index roots: the root's own fields and its index header.
    root_fields = [(0, 4, 'indexed type'), (4, 4, 'collation'), (8, 4, 'block size'), (12, 1, 'clusters per block'),
                   (16, 4, 'entries offset'), (20, 4, 'index length'), (24, 4, 'index allocated'),
                   (28, 1, 'index flags')]
    for number, aname, label in [(5, '$I30', 'root'), (9, '$SII', '$Secure:$SII'), (9, '$SDH', '$Secure:$SDH')] + \
            [(numbers[n], '$I30', n) for n in ('Sub dir',) if n in numbers]:
        try:
            rec0, _, _ = unfix(part, ntfs.record_off(number), ntfs.record)
            at0 = Ntfs.attr(rec0, 0x90, aname)
        except AssertionError:
            continue
        value_at = at0 + u(rec0, at0 + 0x14, 2)
        entry_fields = [(16 + u(rec0, value_at + 16, 4) + 8, 2, 'first entry length'),
                        (16 + u(rec0, value_at + 16, 4) + 10, 2, 'first entry key length'),
                        (16 + u(rec0, value_at + 16, 4) + 12, 2, 'first entry flags')]
        for off, width, fname in root_fields + entry_fields:
            orig = u(rec0, value_at + off, width)
            top = (1 << (8 * width)) - 1
            for i, value in enumerate(dict.fromkeys(v & top for v in [0, top, orig + 8, orig * 2, 1, 3])):
                if value == orig:
                    continue

                def damage(p, number=number, aname=aname, off=off, width=width, value=value):
                    def change(rec):
                        at = Ntfs.attr(rec, 0x90, aname)
                        put(rec, at + u(rec, at + 0x14, 2) + off, width, value)
                    ntfs.edit(p, number, change)
                add('%s index root %s := %d' % (label, fname, value), damage,
                    key=label == 'root' and off in (8, 20, 28) and i < 2)

    # The root directory's first index block.
    rec0, _, _ = unfix(part, ntfs.record_off(5), ntfs.record)
    root_at = Ntfs.attr(rec0, 0x90, '$I30')
    block = u(rec0, root_at + u(rec0, root_at + 0x14, 2) + 8, 4)
    indx, _ = ntfs.first_data(part, 5, 0xA0, '$I30')
    if part[indx:indx + 4] == b'INDX':
        first = u(part, indx + 24, 4) + 24
        indx_fields = [(0, 4, 'magic'), (4, 2, 'update sequence offset'), (6, 2, 'update sequence count'),
                       (16, 8, 'vcn'), (24, 4, 'entries offset'), (28, 4, 'index length'), (32, 4, 'index allocated'),
                       (36, 1, 'flags'), (first + 8, 2, 'first entry length'), (first + 10, 2, 'first entry key length'),
                       (first + 12, 2, 'first entry flags'), (first + 0x50, 1, 'first entry name length')]
        for off, width, fname in indx_fields:
            orig = u(part, indx + off, width)
            top = (1 << (8 * width)) - 1
            for i, value in enumerate(dict.fromkeys(v & top for v in [0, top, orig + 8, orig * 2, 1])):
                if value == orig:
                    continue
                if off < 8:
                    def damage(p, off=off, width=width, value=value):
                        put(p, indx + off, width, value)
                else:
                    def damage(p, off=off, width=width, value=value):
                        rec, usa, count = unfix(p, indx, block)
                        put(rec, off, width, value)
                        refix(p, indx, rec, usa, count)
                add('root index block %s := %d' % (fname, value), damage, key=off in (28, first + 8) and i < 2)

        def tear(p):
            p[indx + 1022] ^= 0xFF
        add('root index block torn', tear, key=True)

    # Bitmap contents.
    bitmap, bitmap_size = ntfs.first_data(part, 6, 0x80, '')
    mftbits, mftbits_size = ntfs.first_data(part, 0, 0xB0, '')
    for label, at, data in [('$Bitmap first bytes := 0', bitmap, bytes(8)),
                            ('$Bitmap := 0', bitmap, bytes(bitmap_size)),
                            ('$Bitmap := all used', bitmap, b'\xFF' * bitmap_size),
                            ('$Bitmap MFT clusters := 0', bitmap + ntfs.mft // ntfs.cluster // 8, bytes(2)),
                            ('$MFT bitmap := 0', mftbits, bytes(mftbits_size)),
                            ('$MFT bitmap first records := 0', mftbits, bytes(2)),
                            ('$MFT bitmap := all used', mftbits, b'\xFF' * mftbits_size)]:
        def damage(p, at=at, data=data):
            p[at:at + len(data)] = data
        add(label, damage, key='first' in label or 'MFT clusters' in label)

    # Seeded flips in the first MFT records and in the root's index block.
    rnd = random.Random(seed)
    spans = [(ntfs.record_off(0), 16 * ntfs.record, 'MFT records 0-15')]
    if part[indx:indx + 4] == b'INDX':
        spans.append((indx, block, 'root index block'))
    for n in range(flips):
        at0, span, where = spans[n % len(spans)]
        spots = sorted({rnd.randrange(span) for _ in range(rnd.randint(1, 8))})
        masks = [1 << rnd.randrange(8) for _ in spots]

        def damage(p, at0=at0, spots=spots, masks=masks):
            for s, m in zip(spots, masks):
                p[at0 + s] ^= m
        add('flips #%d in %s at %s' % (n, where, spots), damage, key=n < 4)
    return cases


# ---- ext2 damage ------------------------------------------------------------------

class Ext:
    def __init__(self, part):
        sb = part[1024:2048]
        self.bs = 1024 << u(sb, 24, 4)
        self.first_data = u(sb, 20, 4)
        self.bpg, self.ipg = u(sb, 32, 4), u(sb, 40, 4)
        self.blocks = u(sb, 4, 4)
        self.inode_size = u(sb, 88, 2) if u(sb, 76, 4) else 128
        self.groups = (self.blocks - self.first_data + self.bpg - 1) // self.bpg
        self.gdt = (self.first_data + 1) * self.bs

    def desc(self, group):
        return self.gdt + 32 * group

    def inode(self, part, number):
        group, index = (number - 1) // self.ipg, (number - 1) % self.ipg
        return u(part, self.desc(group) + 8, 4) * self.bs + index * self.inode_size

    def dir_block(self, part, number):
        return u(part, self.inode(part, number) + 40, 4) * self.bs

    def entries(self, part, block_at):
        """(offset of the entry, inode, rec_len, name) of a directory block."""
        out, at = [], 0
        while at + 8 <= self.bs:
            ino, rec_len, name_len = u(part, block_at + at, 4), u(part, block_at + at + 4, 2), part[block_at + at + 6]
            out.append((at, ino, rec_len, bytes(part[block_at + at + 8:block_at + at + 8 + name_len]).decode(
                errors='replace')))
            if rec_len < 8:
                break
            at += rec_len
        return out


def ext_cases(part, fs, flips, seed):
    ext = Ext(part)
    cases = []

    def add(label, damage, key=False):
        trial = bytearray(part)
        try:
            damage(trial)
        except AssertionError:
            return
        if trial != part:
            cases.append(('%s %s' % (fs, label), damage, key))

    def field(at, width, label, values, key=lambda i, v: False):
        orig = u(part, at, width)
        top = (1 << (8 * width)) - 1
        for i, value in enumerate(dict.fromkeys(v & top for v in values)):
            if value == orig:
                continue

            def damage(p, at=at, width=width, value=value):
                put(p, at, width, value)
            add('%s := %d' % (label, value), damage, key(i, value))

    def generic(orig, width):
        top = (1 << (8 * width)) - 1
        return [0, top, orig + 1, orig * 2, orig >> 1, 1, orig - 1]

    sb_fields = [(0, 4, 'inodes count'), (4, 4, 'blocks count'), (8, 4, 'reserved blocks'), (12, 4, 'free blocks'),
                 (16, 4, 'free inodes'), (20, 4, 'first data block'), (24, 4, 'log block size'),
                 (28, 4, 'log fragment size'), (32, 4, 'blocks per group'), (36, 4, 'fragments per group'),
                 (40, 4, 'inodes per group'), (52, 2, 'mount count'), (54, 2, 'max mount count'), (56, 2, 'magic'),
                 (58, 2, 'state'), (60, 2, 'errors'), (62, 2, 'minor revision'), (72, 4, 'creator os'),
                 (76, 4, 'revision'), (84, 4, 'first inode'), (88, 2, 'inode size'), (90, 2, 'group number'),
                 (92, 4, 'compatible features'), (96, 4, 'incompatible features'), (100, 4, 'read-only features'),
                 (0xCE, 2, 'reserved GDT blocks'), (0xE0, 4, 'journal inode'), (0xFE, 2, 'descriptor size')]
    sb_keys = {4, 20, 24, 32, 40, 84, 88, 96, 100}
    for off, width, label in sb_fields:
        orig = u(part, 1024 + off, width)
        values = generic(orig, width)
        if off in (92, 96, 100):
            values = [0, 0xFFFFFFFF, orig | 0x10, orig | 0x80, orig | 0x200, orig ^ 0x2, orig | 0x40]
        elif off in (24, 28):
            values = [0, 1, 2, 3, 10, 31, 0xFFFFFFFF]
        field(1024 + off, width, 'superblock ' + label, values, key=lambda i, v, off=off: off in sb_keys and i < 2)

    gd_fields = [(0, 4, 'block bitmap'), (4, 4, 'inode bitmap'), (8, 4, 'inode table'), (12, 2, 'free blocks'),
                 (14, 2, 'free inodes'), (16, 2, 'directories'), (18, 2, 'flags'), (30, 2, 'checksum')]
    for group in range(min(ext.groups, 2)):
        for off, width, label in gd_fields:
            orig = u(part, ext.desc(group) + off, width)
            values = generic(orig, width)
            if off < 12:
                values += [ext.first_data, ext.blocks - 1, ext.blocks + 5, u(part, ext.desc(group) + 8, 4)]
            field(ext.desc(group) + off, width, 'group %d %s' % (group, label), values,
                  key=lambda i, v, off=off, group=group: group == 0 and off < 12 and i < 2 or off == 12 and i == 0)

    # Inodes by name from the root directory and "Sub dir".
    root = ext.dir_block(part, 2)
    names = {name: ino for _, ino, _, name in ext.entries(part, root)}
    if 'Sub dir' in names:
        for _, ino, _, name in ext.entries(part, ext.dir_block(part, names['Sub dir'])):
            names['Sub dir/' + name] = ino
    inodes = [(2, 'root'), (11, 'lost+found'), (7, 'resize inode'), (8, 'journal')]
    inodes += [(names[n], n) for n in ('Sub dir', 'b.bin', 'c.bin', 'many', 'Sub dir/d.txt') if n in names]
    ino_fields = [(0, 2, 'mode'), (4, 4, 'size'), (20, 4, 'deletion time'), (26, 2, 'links'), (28, 4, 'blocks'),
                  (32, 4, 'flags'), (40, 4, 'block 0'), (44, 4, 'block 1'), (84, 4, 'block 11'),
                  (88, 4, 'indirect block'), (92, 4, 'double indirect block'), (104, 4, 'file acl'),
                  (108, 4, 'size high')]
    ino_keys = {('root', 40), ('root', 4), ('c.bin', 88), ('c.bin', 40), ('Sub dir', 26), ('b.bin', 26),
                ('c.bin', 0), ('root', 0), ('Sub dir', 4)}
    for number, label in inodes:
        if number > ext.ipg * ext.groups:
            continue
        at = ext.inode(part, number)
        if not u(part, at, 2):
            continue
        for off, width, fname in ino_fields:
            orig = u(part, at + off, width)
            values = generic(orig, width)
            if off == 0:
                values = [0, 0xFFFF, orig ^ 0x4000 ^ 0x8000, 0xA1FF, 0x61B6, orig & 0xF000]
            elif off == 32:
                values = [0x80000, 0x1000, 0x10, 0x4000, 0xFFFFFFFF]
            elif off >= 40 and off < 104:
                values = [0, 1, ext.first_data + 1, u(part, ext.desc(0) + 8, 4), ext.blocks - 1, ext.blocks + 5,
                          0xFFFFFFFF]
            field(at + off, width, 'inode %d (%s) %s' % (number, label, fname), values,
                  key=lambda i, v, label=label, off=off: (label, off) in ino_keys and i < 2)

    # Directory entries of the root and of "Sub dir".
    blocks = [(root, 'root')]
    if 'Sub dir' in names:
        blocks.append((ext.dir_block(part, names['Sub dir']), 'Sub dir'))
    for block, label in blocks:
        for k, (off, ino, rec_len, name) in enumerate(ext.entries(part, block)):
            where = '%s entry %d (%s)' % (label, k, name)
            field(block + off, 4, where + ' inode', [0, 1, 0xFFFFFFFF, ext.ipg * ext.groups + 1, 7],
                  key=lambda i, v, k=k: k == 2 and i < 2)
            field(block + off + 4, 2, where + ' rec_len',
                  [0, 1, 6, rec_len + 1, rec_len - 4, rec_len + 4, ext.bs, 0xFFFF, 8 + len(name) - 4],
                  key=lambda i, v, k=k: k < 3 and i in (1, 3, 5))
            field(block + off + 6, 1, where + ' name_len', [0, 255, len(name) + 1, len(name) + 8],
                  key=lambda i, v, k=k: k == 1 and i < 2)
            field(block + off + 7, 1, where + ' type', [0, 2, 7, 255], key=lambda i, v: False)

    # Bitmap contents.
    bb, ib = u(part, ext.desc(0), 4) * ext.bs, u(part, ext.desc(0) + 4, 4) * ext.bs
    for label, at, data in [('group 0 block bitmap first bytes := 0', bb, bytes(16)),
                            ('group 0 block bitmap := 0', bb, bytes(ext.bpg // 8)),
                            ('group 0 block bitmap := all used', bb, b'\xFF' * (ext.bpg // 8)),
                            ('group 0 inode bitmap first bytes := 0', ib, bytes(2)),
                            ('group 0 inode bitmap := 0', ib, bytes(ext.ipg // 8)),
                            ('group 0 inode bitmap := all used', ib, b'\xFF' * (ext.ipg // 8))]:
        def damage(p, at=at, data=data):
            p[at:at + len(data)] = data
        add(label, damage, key='first' in label)

    # Seeded flips: superblock and descriptors, bitmaps, the inode table's first
    # blocks, the root directory block.
    table = u(part, ext.desc(0) + 8, 4) * ext.bs
    spans = [(1024, ext.gdt + 32 * ext.groups - 1024, 'superblock and descriptors'),
             (bb, ext.bs, 'block bitmap'), (ib, ext.bs, 'inode bitmap'),
             (table, 4 * ext.bs, 'inode table'), (root, ext.bs, 'root directory')]
    rnd = random.Random(seed)
    for n in range(flips):
        at0, span, where = spans[n % len(spans)]
        spots = sorted({rnd.randrange(span) for _ in range(rnd.randint(1, 6))})
        masks = [1 << rnd.randrange(8) for _ in spots]

        def damage(p, at0=at0, spots=spots, masks=masks):
            for s, m in zip(spots, masks):
                p[at0 + s] ^= m
        add('flips #%d in %s at %s' % (n, where, spots), damage, key=n < 5)
    return cases


# ---- the sweep --------------------------------------------------------------------

def main():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    for tool in ('prlimit', 'sfdisk', 'mkntfs', 'ntfscp', 'ntfsls', 'ntfscat', 'ntfsfix', 'mke2fs', 'e2fsck', 'debugfs'):
        if not shutil.which(tool):
            sys.exit('required tool is missing: %s (the README\'s test command installs it)' % tool)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--zkaccess', default=os.environ.get('ZK_TEST_BIN', 'build/n') + '/zkaccess')
    ap.add_argument('--fs', default='ntfs,ext2,ext3')
    ap.add_argument('--full', action='store_true')
    ap.add_argument('--jobs', type=int, default=min(4, os.cpu_count() or 1))
    ap.add_argument('--seed', type=int, default=68)
    ap.add_argument('--flips', type=int)
    ap.add_argument('--timeout', type=int)
    ap.add_argument('--match')
    ap.add_argument('--start', type=int, default=0, help='skip the first N cases of each file system')
    ap.add_argument('--keep')
    ap.add_argument('--list', action='store_true', help='print the cases and stop')
    ap.add_argument('-v', action='store_true')
    a = ap.parse_args()
    full = a.full or os.environ.get('ZK_FULL_SWEEPS') == '1'
    flips = a.flips if a.flips is not None else (200 if full else 5)
    timeout = a.timeout or 60
    zk = os.path.abspath(a.zkaccess)
    failures, changed_by_failures = [], []
    lock = threading.Lock()
    total = 0
    with tempfile.TemporaryDirectory(prefix='zkvsweep.') as work:
        host_file = os.path.join(work, NEW_FILE)
        with open(host_file, 'wb') as f:
            f.write(b'n' * 7000)
        files = host_files(work)
        for fs in a.fs.split(','):
            if fs == 'ntfs':
                disk, base = make_ntfs(work, zk, files)
                part_path = os.path.join(work, 'ntfs.part')
                cases = ntfs_cases(disk.part(base), ntfs_names(part_path), flips, a.seed)
            else:
                disk, base = make_ext(work, fs, files)
                cases = ext_cases(disk.part(base), fs, flips, a.seed)
            if not full:
                cases = [c for c in cases if c[2]]
            if a.match:
                cases = [c for c in cases if a.match in c[0]]
            cases = cases[a.start:]
            if a.list:
                print('\n'.join(c[0] for c in cases))
                continue
            sound = peer_tree(disk, base, work)
            if len(sound) != len(FILES):
                sys.exit('%s: the peer reads %d of the %d files of the sound volume' % (fs, len(sound), len(FILES)))
            # The sound volume first: every run succeeds and every file stays.
            problems, codes = sweep_case(zk, disk, base, tempfile.mkdtemp(dir=work), lambda p: None, timeout,
                                         host_file)
            if problems or any(c != '0' for c in codes):
                sys.exit('%s: the sound volume fails [%s]\n  %s' % (fs, ' '.join(codes), '\n  '.join(problems)))
            total += len(cases)

            def one(case, disk=disk, base=base):
                label, damage, _ = case
                scratch = tempfile.mkdtemp(dir=work)
                began = time.time()
                try:
                    problems, codes = sweep_case(zk, disk, base, scratch, damage, timeout, host_file)
                except Exception as e:   # a fault of the sweep itself counts too
                    problems, codes = ['sweep error: %r' % e], []
                with lock:
                    kept = ''
                    if a.keep and (problems or a.match):
                        os.makedirs(a.keep, exist_ok=True)
                        kept = os.path.join(a.keep, 'case%d.img' % (len(os.listdir(a.keep)) + 1))
                        shutil.copyfile(os.path.join(scratch, 'damaged.img'), kept)
                        kept = '\n  image: ' + kept
                    if any(c.endswith('*') for c in codes):
                        changed_by_failures.append(label)
                    if problems:
                        failures.append(label)
                        print('FAIL %s [%s]\n  %s%s' % (label, ' '.join(codes), '\n  '.join(problems), kept),
                              flush=True)
                    elif a.v:
                        print('ok   %s [%s] %.1f s%s' % (label, ' '.join(codes), time.time() - began, kept), flush=True)
                shutil.rmtree(scratch, ignore_errors=True)
            with ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
                list(pool.map(one, cases))
    print('%d cases, %d failed; in %d a failed write changed the image' % (total, len(failures),
                                                                          len(changed_by_failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
