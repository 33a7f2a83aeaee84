# Sourced by the guest's init and by every guest test: the lab's device names and
# helpers. busybox sh.

if [ -r /run/lab/env ]; then
	set -a
	. /run/lab/env
	set +a
fi
export ZUB=/lab/bin/zub

# run LABEL COMMAND...: keeps the command's stdout, stderr and exit status in the
# test's directory as LABEL.out, LABEL.err and LABEL.rc for the host to check.
run() {
	_label=$1
	shift
	"$@" > "$_label.out" 2> "$_label.err"
	_rc=$?
	echo "$_rc" > "$_label.rc"
	echo "run $_label: exit $_rc"
	return 0
}

uptime_s() {
	cut -d' ' -f1 /proc/uptime
}

# wait_for SECONDS COMMAND...: until COMMAND succeeds; 1 when it never did.
wait_for() {
	_n=$(($1 * 10))
	shift
	while ! "$@"; do
		_n=$((_n - 1))
		[ "$_n" -gt 0 ] || return 1
		sleep 0.1
	done
}

# Sets LAB_SD and LAB_SG to scsi_debug's disk and its generic device.
lab_find_sd() {
	for _d in /sys/block/sd*; do
		case "$(cat "$_d/device/model" 2>/dev/null)" in
		scsi_debug*) ;;
		*) continue ;;
		esac
		_sg=$(ls "$_d/device/scsi_generic" 2>/dev/null)
		[ -b "/dev/${_d##*/}" ] && [ -n "$_sg" ] && [ -c "/dev/$_sg" ] || continue
		LAB_SD=/dev/${_d##*/}
		LAB_SG=/dev/$_sg
		return 0
	done
	return 1
}

# lab_scsi_debug [PARAM=VALUE...]: reloads scsi_debug with these parameters (for
# example zbc=managed zone_size_mb=16) and sets LAB_SD and LAB_SG to the new disk.
# The lab restores the boot's own set-up after the test.
lab_scsi_debug() {
	: > /run/lab/scsi_debug-changed
	if [ -d /sys/module/scsi_debug ]; then
		rmmod scsi_debug || return 1
	fi
	insmod /lib/modules/scsi_debug.ko "$@" || return 1
	wait_for 30 lab_find_sd
}
