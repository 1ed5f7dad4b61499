/*
 * Ties each setting to its key, default and flag, then fills them all in one load and returns the
 * result. The bindings must come before the load, and the default file is fetched after it.
 */
#include "appwarden/Config.h"

#include "services/skeleton/Config.h"

namespace appwarden {

Config NewConfig(int argc, char** argv) {
    Config c;
    skeleton::ConfigLoader loader("appwarden", "APPWARDEN");
    loader.bind(c.Logging.Level, "logging.level", 1, {"log-level", 'l', "log level"});
    loader.bindPort(c.Server.Port, "server.port", 8009, {"port", 'p', "server port"});
    loader.bind(c.Server.Host, "server.host", "127.0.0.1", {"host", 'u', "host interface"});
    loader.bind(c.Db.Path, "db.path", "/var/lib/appwarden/", {"db-path", 0, "db file path"});
    loader.bind(c.SDCard.Mountpoint, "sdcard.mountpoint", "/mnt/sdcard",
                {"sdcard-mountpoint", 0, "path SD card gets mounted to"});
    // The card service compares this text exactly with the node in udev events and with the device
    // cryptsetup reports. A symlink to the same device would not match, and its insert and remove
    // events would be ignored.
    loader.bind(c.SDCard.MMCDevice, "sdcard.mmcdevice", "/dev/mmcblk1",
                {"sdcard-mmcdevice", 0, "mmc block-device name"});
    loader.bind(c.Docker.Endpoint, "docker.endpoint", "http://127.0.0.1:2375",
                {"docker-endpoint", 0, "docker api endpoint"});
    // With a socket set, the client talks over it, and the endpoint above still supplies the base
    // of the request URLs.
    loader.bind(c.Docker.Socket, "docker.socket", "/tmp/rootlessdocker/docker.sock",
                {"docker-socket", 0, "docker socket path"});
    loader.bind(c.Docker.PortainerImageFile, "docker.portainerImageFile",
                "/usr/share/rootless-container-images/portainer-ce_2.20.3-alpine.tar.gz",
                {"docker-portainerImageFile", 0, "portainer image file"});
    // Carries the same tag as the archive above, 2.20.3-alpine; change the two together.
    loader.bind(c.Docker.PortainerImageName, "docker.portainerImageName", "portainer/portainer-ce:2.20.3-alpine",
                {"docker-portainerImageName", 0, "portainer image name"});
    // A flag alone (no variable, no file key): nothing but an explicit command
    // line moves where a program running as root looks.
    loader.bind(c.SystemRoot, "", "",
                {"system-root", 0,
                 "try-out tree: the card's device node, /proc/mounts and the mount point are looked up below it "
                 "(empty: the machine's own)"});
    loader.load(argc, argv);
    // Kept in the result because the loader ends with this function, while App::Run writes the
    // file only later.
    c.DefaultFile = loader.defaultFile();
    return c;
}

}  // namespace appwarden
