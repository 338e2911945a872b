#!/usr/bin/env python3
"""Damage sweep: FAT12, FAT16 and FAT32 volumes made by mkfs.fat and filled by
mtools are damaged one way at a time -- one boot-sector field set to a hostile
value, or seeded random byte flips in the first sectors (the first four, boot
sector and FAT start, on FAT12/16; the first twelve, boot sector, FSInfo and the
backup boot sector, on FAT32) -- and zkaccess then lists the
volume, copies it out, checks it, checks it with fix and copies a file in. Each
run is bounded in time. A case fails when a run crashes (killed by a signal),
hangs (runs past its time), prints a sanitizer report, or when a file that mtools
read before the damage is gone or changed afterwards (the damaged bytes put back
first, so that only what zkaccess wrote counts).

Full sweep (every field with every value, 200 flip cases per FAT type):
    tests/fat_damage_sweep.py --zkaccess build/n/zkaccess
The short form that CTest runs: --quick (a few values per field, 10 flip cases).
Options: --seed N (flip seed, default 22), --flips N, --span SECTORS (flip in the
first SECTORS sectors instead), --timeout SECONDS,
--types 12,16,32, --keep DIR (leave the failing images there), -v.
"""
import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

START = 2048   # partition start sector
VOLUMES = {
    12: ('-F 12 -s 4', 8000, '01'),
    16: ('-F 16 -s 1', 20000, '06'),
    32: ('-F 32 -s 1', 70000, '0c'),
}

COMMON = [  # (offset, width, name)
    (0x00, 3, 'jump'), (0x03, 8, 'OEM name'), (0x0B, 2, 'bytes per sector'),
    (0x0D, 1, 'sectors per cluster'), (0x0E, 2, 'reserved sectors'), (0x10, 1, 'FATs'),
    (0x11, 2, 'root entries'), (0x13, 2, 'total sectors 16'), (0x15, 1, 'media'),
    (0x16, 2, 'sectors per FAT 16'), (0x18, 2, 'sectors per track'), (0x1A, 2, 'heads'),
    (0x1C, 4, 'hidden sectors'), (0x20, 4, 'total sectors 32'), (0x1FE, 2, 'signature'),
]
FAT16_EXT = [(0x24, 1, 'drive'), (0x25, 1, 'reserved'), (0x26, 1, 'extended signature'),
             (0x27, 4, 'serial'), (0x2B, 11, 'label'), (0x36, 8, 'file-system name')]
FAT32_EXT = [(0x24, 4, 'sectors per FAT 32'), (0x28, 2, 'extended flags'), (0x2A, 2, 'version'),
             (0x2C, 4, 'root cluster'), (0x30, 2, 'FSInfo sector'), (0x32, 2, 'backup boot sector'),
             (0x34, 12, 'reserved'), (0x40, 1, 'drive'), (0x41, 1, 'reserved'),
             (0x42, 1, 'extended signature'), (0x43, 4, 'serial'), (0x47, 11, 'label'),
             (0x52, 8, 'file-system name')]


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def mtools_env():
    env = dict(os.environ)
    env['MTOOLS_SKIP_CHECK'] = '1'
    return env


def make_volume(work, bits):
    args, sectors, ptype = VOLUMES[bits]
    image = os.path.join(work, 'base%d.img' % bits)
    with open(image, 'wb') as f:
        f.truncate((START + sectors + 2048) * 512)
    run(['sfdisk', '-q', image], input=('label: dos\n%d,%d,%s\n' % (START, sectors, ptype)).encode(),
        check=True)
    run(['mkfs.fat', '--offset', str(START)] + args.split() + [image, str(sectors // 2)], check=True)
    files = os.path.join(work, 'files%d' % bits)
    os.makedirs(os.path.join(files, 'Sub dir', 'Deeper'), exist_ok=True)
    rnd = random.Random(bits)
    for name, size in (('A.BIN', 3000), ('Long file name.dat', 20000), ('Sub dir/C.TXT', 10),
                       ('Sub dir/Deeper/big.bin', 70000), ('Sub dir/Deeper/empty', 0)):
        with open(os.path.join(files, name), 'wb') as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(size)))
    at = '%s@@%d' % (image, START * 512)
    run(['mcopy', '-s', '-i', at] + [os.path.join(files, n) for n in sorted(os.listdir(files))] + ['::/'],
        check=True, env=mtools_env())
    return image


def tree(image, out):
    """sha256 of every file mtools reads, by path."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    run(['mcopy', '-s', '-n', '-i', '%s@@%d' % (image, START * 512), '::/*', out + '/'], env=mtools_env(),
        timeout=120)
    found = {}
    for root, _, names in os.walk(out):
        for n in names:
            p = os.path.join(root, n)
            with open(p, 'rb') as f:
                found[os.path.relpath(p, out)] = hashlib.sha256(f.read()).hexdigest()
    return found


def field_values(width, original, quick):
    top = (1 << (8 * width)) - 1
    values = [0, top, (original + 1) & top, (original * 2) & top, original >> 1]
    if width == 1:
        values += [1, 2, 3, 64, 128]
    elif width <= 4:
        values += [1, 7, 6, 0x8000 & top, original + 1000 & top]
    if quick:
        values = values[:3]
    return [x for x in dict.fromkeys(values) if x != original]


def zk_runs(zk, work, image, host_file, timeout):
    out_dir = os.path.join(work, 'out')
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    env = dict(os.environ)
    env.update(ZK_DISKS=image, ZK_STATE=os.path.join(work, 'state'), TZ='UTC')
    env.setdefault('ASAN_OPTIONS', 'detect_leaks=1')
    steps = [
        ('list', ['-recursive', 'yes', '-list', '1:\\']),
        ('copy out', ['-recursive', 'yes', '-copy', '1:\\*', out_dir + '/']),
        ('check', ['-check-disk', '1:']),
        ('check fix', ['-auto-fix', 'yes', '-check-disk', '1:']),
        ('copy in', ['-copy', host_file, '1:\\']),
    ]
    problems = []
    for name, args in steps:
        try:
            r = run([zk] + args, env=env, cwd=work, timeout=timeout)
        except subprocess.TimeoutExpired:
            problems.append('%s: no end within %d s' % (name, timeout))
            continue
        err = r.stderr.decode(errors='replace')
        if r.returncode < 0:
            problems.append('%s: killed by signal %d' % (name, -r.returncode))
        if 'Sanitizer' in err or 'runtime error:' in err:
            problems.append('%s: sanitizer report\n%s' % (name, err[:2000]))
    return problems


def sweep_case(zk, work, base, before, label, damage, restore, timeout, host_file):
    image = os.path.join(work, 'case.img')
    shutil.copyfile(base, image)
    with open(image, 'r+b') as f:
        damage(f)
    problems = zk_runs(zk, work, image, host_file, timeout)
    with open(image, 'r+b') as f:
        restore(f)
    after = tree(image, os.path.join(work, 'after'))
    for path, digest in before.items():
        if after.get(path) != digest:
            problems.append('file %s %s' % (path, 'changed' if path in after else 'lost'))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--zkaccess', default=os.environ.get('ZK_TEST_BIN', 'build/n') + '/zkaccess')
    ap.add_argument('--quick', action='store_true')
    ap.add_argument('--seed', type=int, default=22)
    ap.add_argument('--flips', type=int)
    ap.add_argument('--span', type=int)
    ap.add_argument('--timeout', type=int)
    ap.add_argument('--types', default='12,16,32')
    ap.add_argument('--keep')
    ap.add_argument('-v', action='store_true')
    a = ap.parse_args()
    flips = a.flips if a.flips is not None else (10 if a.quick else 200)
    timeout = a.timeout or (20 if a.quick else 60)
    zk = os.path.abspath(a.zkaccess)
    failures = 0
    cases = 0
    with tempfile.TemporaryDirectory(prefix='zksweep.') as work:
        host_file = os.path.join(work, 'new file.txt')
        with open(host_file, 'wb') as f:
            f.write(b'n' * 7000)
        for bits in [int(x) for x in a.types.split(',')]:
            base = make_volume(work, bits)
            before = tree(base, os.path.join(work, 'before'))
            with open(base, 'rb') as f:
                f.seek(START * 512)
                boot = f.read(512)
            fields = COMMON + (FAT32_EXT if bits == 32 else FAT16_EXT)
            jobs = []
            for off, width, name in fields:
                original = int.from_bytes(boot[off:off + width], 'little')
                for value in field_values(width, original, a.quick):
                    def damage(f, off=off, width=width, value=value):
                        f.seek(START * 512 + off)
                        f.write(value.to_bytes(width, 'little'))

                    def restore(f, off=off, width=width):
                        f.seek(START * 512 + off)
                        f.write(boot[off:off + width])
                    jobs.append(('FAT%d %s (0x%X) := %d' % (bits, name, off, value), damage, restore))
            reserved = int.from_bytes(boot[0x0E:0x10], 'little')
            span = (a.span or max(4, min(reserved, 12))) * 512
            rnd = random.Random(a.seed * 100 + bits)
            with open(base, 'rb') as f:
                f.seek(START * 512)
                first = f.read(span)
            for n in range(flips):
                spots = sorted({rnd.randrange(span) for _ in range(rnd.randint(1, 8))})
                masks = [1 << rnd.randrange(8) for _ in spots]

                def damage(f, spots=spots, masks=masks):
                    for at, m in zip(spots, masks):
                        f.seek(START * 512 + at)
                        f.write(bytes([first[at] ^ m]))

                def restore(f, spots=spots, masks=masks):
                    # A flipped byte still as it was damaged is put back; one that
                    # zkaccess rewrote stays as written.
                    for at, m in zip(spots, masks):
                        f.seek(START * 512 + at)
                        if f.read(1)[0] == first[at] ^ m:
                            f.seek(START * 512 + at)
                            f.write(bytes([first[at]]))
                jobs.append(('FAT%d flips #%d at %s' % (bits, n, spots), damage, restore))
            for label, damage, restore in jobs:
                cases += 1
                problems = sweep_case(zk, work, base, before, label, damage, restore, timeout, host_file)
                if problems:
                    failures += 1
                    print('FAIL %s\n  %s' % (label, '\n  '.join(problems)), flush=True)
                    if a.keep:
                        os.makedirs(a.keep, exist_ok=True)
                        img = os.path.join(a.keep, 'fail%d.img' % failures)
                        shutil.copyfile(base, img)
                        with open(img, 'r+b') as f:
                            damage(f)
                elif a.v:
                    print('ok   %s' % label, flush=True)
    print('%d cases, %d failed' % (cases, failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
