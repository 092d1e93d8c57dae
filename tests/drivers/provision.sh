# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2154 # the variables of script/test-drivers
# Sourced by script/test-drivers (not run alone): the guest's provisioning.
# Each architecture's kernel and modules (Debian's kernel package, fetched
# with apt-get download and unpacked, never installed), for the ARM guests
# busybox-static, and for amd64 a static strace built from Debian's source
# package, all kept in $cache, one folder for each package's version; then
# the initramfs of each run, from those, the release's static quelt and
# tests/drivers/init. It reads what arch_NAME set in script/test-drivers.
#   release_tarballs         the release's tarballs of the architectures to run
#   fetch_guest              the kernel (in $kernel, modules in
#                            $kernel_modules) and busybox (in $busybox)
#   make_initramfs           $texts/initrd, checked to hold no loader and
#                            no shared library (proofs[ARCH] says so)

# The bootable kernel from the package's vmlinuz. On amd64 it is the
# vmlinux inside, after the xz magic: booted directly, it spares the
# decompressor, which takes seconds under emulation. The arm64 vmlinuz is
# an Image and the armhf one a zImage: both boot as they are.
boot_image_amd64() { # VMLINUZ OUT
    local at
    at=$(grep -obUaP '\xfd7zXZ\x00' "$1" | head -1 | cut -d: -f1)
    xz -dcq --single-stream < <(tail -c +$((at + 1)) "$1") >"$2"
}
boot_image_arm64() { cp "$1" "$2"; }
boot_image_armhf() { cp "$1" "$2"; }

# The packages the guest comes from, at the versions the package lists name
# now, a line each: "kernel PACKAGE VERSION", the kernel package that the
# meta package depends on, and for a foreign architecture "busybox PACKAGE
# VERSION". One apt-cache call: each takes seconds here.
guest_packages() {
    # shellcheck disable=SC2086 # none or one
    apt-cache show --no-all-versions "$kernel_package" $busybox_package 2>/dev/null |
        awk '$1 == "Package:" { package = $2 }
             $1 == "Depends:" && $3 == "(=" { sub(/\).*/, "", $4); print "kernel", $2, $4 }
             $1 == "Version:" && package == "busybox-static" { print "busybox", package, $2 }'
}

# fetch PACKAGE VERSION DIR FINISH MEMBER...: downloads the package and
# unpacks those of its files (tar patterns) into the cache as DIR, once
# the command FINISH has made them ready there.
fetch() {
    local package=$1 version=$2 dir=$3 finish=$4 tmp
    shift 4
    echo "Fetching $package $version into $dir"
    as_root mkdir -p "$cache/$arch"
    tmp=$(as_root mktemp -d "$cache/new.XXXXXX")
    as_root chmod 755 "$tmp"
    (cd "$tmp" && as_root apt-get download -o APT::Sandbox::User=root "$package=$version" </dev/null >/dev/null)
    dpkg-deb --fsys-tarfile "$tmp"/*.deb | as_root tar -x -C "$tmp" --wildcards "$@"
    as_root rm "$tmp"/*.deb
    "$finish" "$tmp"
    as_root rm -rf "$dir"
    as_root mv "$tmp" "$dir"
}
kernel_ready() { # DIR: the kernel to boot and the modules, side by side
    local m found
    as_root mkdir "$1/modules"
    for m in "${modules[@]}"; do
        found=$(find "$1/lib" -name "$m.ko")
        [ -n "$found" ] || { echo "test-drivers: no module $m in $kernel_package's kernel" >&2 && exit 1; }
        as_root mv "$found" "$1/modules/"
    done
    "boot_image_$arch" "$1"/boot/vmlinuz-* "$texts/kernel"
    as_root mv "$texts/kernel" "$1/kernel"
    as_root rm -rf "$1/boot" "$1/lib"
}

# The guest's kernel, modules and (for a foreign architecture) busybox, each
# fetched once into the cache, in a folder named by its package and
# version; folders of earlier versions are removed.
kernel=""
kernel_modules=""
fetch_guest() {
    local suffix=${kernel_package#"${kernel_package%%:*}"} lines kind package version dir m wanted keep=()
    kernel=""
    # A foreign architecture's packages are listed only once dpkg has that
    # architecture (nothing of it is installed: its packages are unpacked).
    # (Read whole: grep -q in a pipe may end it early, which pipefail counts
    # as failing.)
    if [ -n "$suffix" ] && ! grep -qx "${suffix#:}" <<<"$(dpkg --print-foreign-architectures)"; then
        echo "Adding the ${suffix#:} architecture to dpkg"
        as_root dpkg --add-architecture "${suffix#:}"
    fi
    lines=$(guest_packages || true)
    if [ -z "$lines" ]; then
        as_root apt-get update -o DPkg::Lock::Timeout=600 >/dev/null
        lines=$(guest_packages)
    fi
    while read -r kind package version; do
        package+=$suffix # a foreign architecture's, if named
        dir=$cache/$arch/${package%%:*}_$version
        keep+=("$dir")
        if [ "$kind" = kernel ]; then
            echo "$arch: $package $version, $(${qemu[0]} --version | head -1)"
            kernel=$dir/kernel
            kernel_modules=$dir/modules
            for m in "${modules[@]}"; do
                [ -e "$kernel_modules/$m.ko" ] || as_root rm -rf "$dir"
            done
            if [ ! -e "$kernel" ]; then
                wanted=('./boot/vmlinuz-*')
                for m in "${modules[@]}"; do wanted+=("*/$m.ko"); done
                fetch "$package" "$version" "$dir" kernel_ready "${wanted[@]}"
            fi
        else
            busybox=$dir/bin/busybox
            [ -e "$busybox" ] || fetch "$package" "$version" "$dir" true ./bin/busybox
        fi
    done <<<"$lines"
    [ -n "$kernel" ] || { echo "test-drivers: no package $kernel_package" >&2 && exit 1; }
    for dir in "$cache/$arch"/*; do
        [[ " ${keep[*]} " == *" $dir "* ]] || as_root rm -rf "$dir"
    done
}

# The release's tarballs of the architectures to run.
release_tarballs() {
    local wanted=()
    for arch in "${arches[@]}"; do
        "arch_$arch"
        wanted+=("$release_arch")
    done
    fresh_tarballs "${wanted[@]}"
}

# strace for the amd64 guest, as static as quelt: built once from Debian's
# source package of the host's strace (its patches applied) into the cache,
# without the libraries it could use for stack traces.
static_strace() {
    local version dir work
    version=$(host_version strace)
    if [ -z "$version" ]; then
        echo "test-drivers: apt knows no strace" >&2
        exit 1
    fi
    dir=$cache/strace/$version
    strace=$dir/strace
    [ ! -e "$strace" ] || return 0
    echo "Building strace $version static into $dir"
    script/install-missing dpkg-dev make gcc xz-utils
    as_root mkdir -p "$cache/strace"
    work=$(as_root mktemp -d "$cache/strace/new.XXXXXX")
    host_source_apt "$work/apt"
    (cd "$work" && apt-get "${aptopts[@]}" source --download-only "strace=$version" >/dev/null &&
        dpkg-source --no-check -x ./*.dsc src >/dev/null)
    (cd "$work/src" && ./configure --enable-mpers=no --disable-gcc-Werror --without-libdw --without-libunwind \
        --without-libselinux LDFLAGS=-static && make -j"$(nproc)" -C src && strip -o "$work/strace" src/strace) \
        >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; exit 1; }
    as_root mkdir -p "$dir"
    as_root mv "$work/strace" "$strace"
    as_root rm -rf "$work"
    for work in "$cache/strace"/*; do
        [ "$work" = "$dir" ] || as_root rm -rf "$work"
    done
}

# The guest's programs, quelt from the release's tarball, each one static
# file: no loader and no library goes into the guest.
guest_programs() { # ROOT
    local root=$1 file name
    tar -xzf "$(tarball "$release_arch")" -C "$texts" "quelt-$release_version-linux-$release_arch/quelt"
    cp "$busybox" "$texts/quelt-$release_version-linux-$release_arch/quelt" "$root/bin/"
    for name in "${programs[@]}"; do
        "static_$name"
        cp "${!name}" "$root/bin/"
    done
    for file in "$root"/bin/*; do
        # No loader (INTERP) and no library (NEEDED).
        if [[ $(readelf -lW "$file") == *" INTERP "* || $(readelf -dW "$file") == *"(NEEDED)"* ]]; then
            echo "test-drivers: ${file#"$root"/} is not static for $arch" >&2
            exit 1
        fi
    done
}

# The initramfs's own list of files: no loader, no shared library.
static_proof() {
    local list libs
    list=$(gzip -dc "$texts/initrd" | busybox cpio -t 2>/dev/null)
    libs=$(grep -E '(^|/)(ld-linux[^/]*|ld64[^/]*|ld-[^/]*\.so[^/]*|lib[^/]*\.so[^/]*)$' <<<"$list" || true)
    verify "the initramfs holds a loader or shared library: $libs" [ -z "$libs" ]
    verify "the initramfs holds no bin/quelt" grep -qx bin/quelt <<<"$list"
    proofs[$arch]="$(wc -l <<<"$list") entries, none a loader or shared library; programs, all static:"
    proofs[$arch]+=$(sed -n 's|^bin/| |p' <<<"$list" | tr -d '\n')
    proofs[$arch]+=" (quelt from $(basename "$(tarball "$release_arch")"))"
}

make_initramfs() {
    local root=$texts/root m
    rm -rf "$root"
    mkdir -p "$root/bin" "$root/modules"
    cp tests/drivers/init "$root/init"
    cp -r "$texts/cases" "$root/"
    guest_programs "$root"
    for m in "${modules[@]}"; do
        cp "$kernel_modules/$m.ko" "$root/modules/"
        echo "$m" >>"$root/modules/order"
    done
    (cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$texts/initrd"
    static_proof
}
