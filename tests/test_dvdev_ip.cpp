/* The IP output device driven through the device calls, as the output
 * thread drives it: frames submitted into its ring leave as a transport
 * stream at the device's own pace; an SRT caller with nobody to call fails
 * its open within its bound. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dvdev.h"
#include "korvane.h"
#include "testkit.h"

static const size_t F = DV_FRAME_SIZE;

/* A UDP socket on the loopback interface and its port. */
static int bound_socket(int* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

TEST(DvdevIp, FramesLeaveAsATransportStreamAtTheDevicePace)
{
    std::vector<unsigned char> clip = read_file(fixture_raw_dv());
    ASSERT_GE(clip.size(), 50 * F);
    int port = 0;
    int sock = bound_socket(&port);
    std::atomic<bool> receiving{true};
    std::string received;
    std::thread receiver([&] {
        std::vector<char> buf(65536);
        while (receiving) {
            pollfd p = {sock, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                ssize_t n = recv(sock, buf.data(), buf.size(), 0);
                if (n > 0)
                    received.append(buf.data(), (size_t)n);
            }
        }
    });

    std::string name = "udp://127.0.0.1:" + std::to_string(port);
    dvdev* dev = dvdev_open(name.c_str(), nullptr);
    ASSERT_NE(dev, nullptr) << strerror(errno);
    dv1394_init init = {DV1394_API_VERSION, 63, 3, DV1394_PAL, 0, 0, 0};
    ASSERT_EQ(dvdev_init(dev, &init), 0);
    auto* ring = (unsigned char*)dvdev_mmap(dev, 3 * F);
    ASSERT_NE(ring, MAP_FAILED);

    /* Keep the ring filled with the clip's 50 frames, as the output does. */
    auto start = std::chrono::steady_clock::now();
    unsigned submitted = 0, dropped = 0;
    while (submitted < 50) {
        dv1394_status st;
        ASSERT_EQ(dvdev_get_status(dev, &st), 0);
        if (submitted > 0)
            dropped += st.dropped_frames;
        for (unsigned n = st.n_clear_frames; n > 0 && submitted < 50; n--) {
            memcpy(ring + (size_t)(st.first_clear_frame % 3) * F, clip.data() + submitted * F, F);
            ASSERT_EQ(dvdev_submit_frames(dev, 1), 0);
            st.first_clear_frame++;
            submitted++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    /* 50 frames into a three-frame ring at 25 frames a second: the device
     * took them at its pace, not at once. */
    EXPECT_GT(seconds, 47 / 25.0 - 0.1);
    EXPECT_EQ(dropped, 0u);
    /* The last frames leave within a few frame periods; a loaded machine
     * gets a generous while. */
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    dvdev_munmap(ring, 3 * F);
    EXPECT_EQ(dvdev_close(dev), 0);
    receiving = false;
    receiver.join();
    close(sock);

    ASSERT_EQ(received.size() % 188, 0u);
    temp_dir dir;
    std::string ts = dir.file("out.ts");
    ASSERT_TRUE(write_file(ts, received.data(), received.size()));
    std::string frames = run_capture("ffprobe -v error -select_streams v -count_frames -show_entries "
                                     "stream=nb_read_frames,codec_name -of csv=p=0 " + ts);
    EXPECT_EQ(frames.substr(0, 14), "mpeg2video,50,") << frames;
}

TEST(DvdevIp, CallerWithoutListenerFailsItsOpenWithinItsBound)
{
    int port = 0;
    int sock = bound_socket(&port); /* a UDP port that no SRT listener answers on */
    std::string name = "srt://127.0.0.1:" + std::to_string(port);
    auto start = std::chrono::steady_clock::now();
    dvdev* dev = dvdev_open(name.c_str(), nullptr);
    int error = errno;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(sock);
    EXPECT_EQ(dev, nullptr);
    EXPECT_TRUE(error == ETIMEDOUT || error == ECONNREFUSED) << strerror(error);
    EXPECT_LT(seconds, 5.0);
}
