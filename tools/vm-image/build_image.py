#!/usr/bin/python3
"""Builds the VM runner's x86_64 boot image from Debian packages, without root.

usage: build_image.py <out folder> <static vorn-guest>

The kernel comes from `apt-get download` of the package linux-image-amd64 points to,
unpacked with `dpkg-deb -x`; the initramfs holds busybox-static, the virtio modules the
machine needs, a static vorn-guest and the init script beside this file. The kernel, its
command line and the initramfs become one EFI program (systemd-boot-efi's stub, objcopy)
on a GPT disk's EFI system partition (sfdisk, mkfs.vfat --offset, mtools). Writes
<out>/disk.raw; the downloaded kernel package is kept in <out> for the next build.
"""
import gzip
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ["virtio_pci", "virtio_blk", "virtio_console", "virtio_net", "virtio_rng",
           "virtio_balloon", "button", "evdev"]
CMDLINE = "console=hvc0 cgroup_no_v1=all panic=-1 rdinit=/init"
STUB = "/usr/lib/systemd/boot/efi/linuxx64.efi.stub"
ESP_START, ESP_SECTORS, DISK_MIB = 2048, 65536, 64
PASSWD = ("root:x:0:0:root:/root:/bin/sh\n"
          "agent:x:1000:1000:agent:/home/agent:/bin/sh\n")
GROUP = "root:x:0:\nagent:x:1000:\n"
POWER = "#!/bin/sh\necho 'vorn-image: power button pressed' > /dev/hvc0\n"


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def kernel_package(out):
    deps = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], check=True,
                          capture_output=True, text=True).stdout
    name = next(l.split()[1] for l in deps.splitlines()
                if l.strip().startswith("Depends: linux-image-"))
    debs = [f for f in os.listdir(out) if f.startswith(name + "_") and f.endswith(".deb")]
    if not debs:
        if subprocess.run(["apt-get", "download", "-q", name], cwd=out).returncode != 0:
            # The package lists may be older than the mirror: refresh them once.
            run("apt-get", "update", "-qq")
            run("apt-get", "download", "-q", name, cwd=out)
        debs = [f for f in os.listdir(out) if f.startswith(name + "_") and f.endswith(".deb")]
    return name[len("linux-image-"):], os.path.join(out, debs[0])


def modinfo_depends(path):
    data = open(path, "rb").read()
    at = data.find(b"\0depends=")
    if at < 0:
        return []
    end = data.index(b"\0", at + 1)
    text = data[at + len(b"\0depends="):end].decode()
    return [d for d in text.split(",") if d]


def module_order(modroot):
    index = {}
    for folder, _, files in os.walk(modroot):
        for f in files:
            if f.endswith(".ko"):
                index[f[:-3].replace("-", "_")] = os.path.join(folder, f)
    order = []

    def visit(name):
        name = name.replace("-", "_")
        if name in order or name not in index:
            return  # built in
        for dep in modinfo_depends(index[name]):
            visit(dep)
        order.append(name)

    for m in MODULES:
        visit(m)
    return [(m, index[m]) for m in order]


def make_initramfs(work, kroot, kver, guest):
    root = os.path.join(work, "initramfs")
    shutil.rmtree(root, ignore_errors=True)
    for d in ("bin", "etc/acpi/PWRF", "modules", "home/agent", "proc", "sys", "dev"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    shutil.copy("/bin/busybox", os.path.join(root, "bin/busybox"))
    shutil.copy(guest, os.path.join(root, "bin/vorn-guest"))
    run("gcc", "-static", "-O2", "-o", os.path.join(root, "bin/setdelegate"),
        os.path.join(HERE, "setdelegate.c"))
    shutil.copy(os.path.join(HERE, "init.sh"), os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)
    names = []
    for name, path in module_order(os.path.join(kroot, "lib/modules", kver)):
        shutil.copy(path, os.path.join(root, "modules", name + ".ko"))
        names.append(name + ".ko")
    with open(os.path.join(root, "modules/order"), "w") as f:
        f.write("\n".join(names) + "\n")
    for rel, text, mode in (("etc/passwd", PASSWD, 0o644), ("etc/group", GROUP, 0o644),
                            ("etc/acpi/PWRF/00000080", POWER, 0o755)):
        with open(os.path.join(root, rel), "w") as f:
            f.write(text)
        os.chmod(os.path.join(root, rel), mode)
    files = subprocess.run(["find", "."], cwd=root, check=True, capture_output=True).stdout
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=root,
                          input=files, check=True, capture_output=True).stdout
    image = os.path.join(work, "initrd.img")
    with open(image, "wb") as f:
        f.write(gzip.compress(cpio, 6))
    return image


def make_uki(work, kernel, initrd):
    osrel = os.path.join(work, "os-release")
    with open(osrel, "w") as f:
        f.write('NAME="vorn boot image"\nID=vorn\n')
    cmdline = os.path.join(work, "cmdline")
    with open(cmdline, "w") as f:
        f.write(CMDLINE)
    uki = os.path.join(work, "BOOTX64.EFI")
    run("objcopy",
        "--add-section", ".osrel=" + osrel, "--change-section-vma", ".osrel=0x20000",
        "--add-section", ".cmdline=" + cmdline, "--change-section-vma", ".cmdline=0x30000",
        "--add-section", ".linux=" + kernel, "--change-section-vma", ".linux=0x2000000",
        "--add-section", ".initrd=" + initrd, "--change-section-vma", ".initrd=0x3000000",
        STUB, uki)
    return uki


def make_disk(out, uki):
    disk = os.path.join(out, "disk.raw.new")
    with open(disk, "wb") as f:
        f.truncate(DISK_MIB << 20)
    layout = ("label: gpt\nstart=%d, size=%d, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
              % (ESP_START, ESP_SECTORS))
    run("sfdisk", "-q", disk, input=layout.encode())
    run("mkfs.vfat", "-F", "16", "--offset", str(ESP_START), disk, str(ESP_SECTORS // 2),
        stdout=subprocess.DEVNULL)
    image = "%s@@%d" % (disk, ESP_START * 512)
    run("mmd", "-i", image, "::/EFI", "::/EFI/BOOT")
    run("mcopy", "-i", image, uki, "::/EFI/BOOT/BOOTX64.EFI")
    os.replace(disk, os.path.join(out, "disk.raw"))


def main():
    out, guest = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    work = os.path.join(out, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    kver, deb = kernel_package(out)
    kroot = os.path.join(work, "kernel")
    run("dpkg-deb", "-x", deb, kroot)
    initrd = make_initramfs(work, kroot, kver, guest)
    uki = make_uki(work, os.path.join(kroot, "boot", "vmlinuz-" + kver), initrd)
    make_disk(out, uki)
    shutil.rmtree(work)
    print(os.path.join(out, "disk.raw"))


if __name__ == "__main__":
    main()
