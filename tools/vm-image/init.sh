#!/bin/busybox sh
# Init of the VM runner's boot image: devices, the agent's cgroup and user, the power
# button logged to the console, then vorn-guest on the agent port.
/bin/busybox mkdir -p /proc /sys /dev /tmp /run /root /bin /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules/order); do insmod "/modules/$m"; done
i=0
while [ ! -e /dev/hvc0 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
exec </dev/null >/dev/hvc0 2>&1
echo "vorn-image: init"
mount -t cgroup2 cgroup2 /sys/fs/cgroup
echo "+pids +memory +cpu" > /sys/fs/cgroup/cgroup.subtree_control
mkdir /sys/fs/cgroup/agent
/bin/setdelegate /sys/fs/cgroup/agent
i=0
while [ ! -e /dev/vda ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
for d in /dev/vda /dev/vdb; do [ -e $d ] && chown agent:agent $d; done
chown -R agent:agent /home/agent
ip link set lo up
ip link set eth0 up 2>/dev/null
acpid -c /etc/acpi -l /dev/null
echo "vorn-image: ready"
echo $$ > /sys/fs/cgroup/agent/cgroup.procs
exec /bin/vorn-guest --user agent
