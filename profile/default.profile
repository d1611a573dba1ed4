# Default simulated device: small NAND geometry, every partition the agent uses.
version = WEP_V1.0.0
erase_size = 128K
page_size = 2K
ubi_mtd_num = 5
mtd0 = uboot 512K
mtd1 = uboot-mirr 512K
mtd2 = kloader 256K
mtd3 = nvro 256K
mtd4 = cache 8M
mtd5 = rootfs 4M
# The size sysfs reports for mtd6 decides where a new cpuap image is built;
# override it without allocating that much.
mtd6 = imagefs 1M
mtd6.sysfs_size = 33554432
mtd7 = rootfs-mirror 4M
mtd8 = userdata 512K
mtd9 = recovery 1M
