/*
 * Checks the client/server wire protocol over connected local stream sockets, with sending and
 * receiving in one thread, so each message has to fit in the socket buffer. Sent commands are read
 * back as raw bytes at the far end; for receiving, hand-built fragments are written there and
 * reassembled from fd[0]. Received commands and taken replies are heap memory that the tests free.
 * The last two tests need no sockets and cover opcode names, hash buckets and server address
 * parsing.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include "client.h"
#include "crc/crc16.h"
#include "server.h"

/* A connected pair of stream sockets, closed with the fixture. */
class NetPair : public ::testing::Test {
protected:
	// Stays -1 until the pair exists, so TearDown closes nothing if socketpair fails.
	int fd[2] = { -1, -1 };

	void SetUp() override
	{
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
	}
	void TearDown() override
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}

	// Takes what is queued now; MSG_DONTWAIT ends the loop on an empty queue, where a plain recv
	// would block because the peer is still open.
	std::vector<uint8_t> drain(int f)
	{
		std::vector<uint8_t> out;
		uint8_t buf[4096];
		ssize_t n;

		while ((n = recv(f, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
			out.insert(out.end(), buf, buf + n);
		return out;
	}

	void put(const std::vector<uint8_t> &bytes)
	{
		// Nobody reads while this blocking write runs, so the bytes must fit in the socket buffer.
		ASSERT_EQ(write(fd[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
	}
};

/* One raw fragment, its checks computed as a correct sender would. */
static std::vector<uint8_t> fragment(uint16_t opcode, uint32_t flags, uint64_t tag,
				     const std::string &pdu, uint16_t version = ZUB_SERVER_VER)
{
	struct zub_net_cmd cmd = {};
	std::vector<uint8_t> out(sizeof(cmd));

	cmd.version = version;
	cmd.opcode = opcode;
	cmd.flags = flags;
	cmd.tag = tag;
	cmd.pdu_len = (uint32_t)pdu.size();
	// An empty payload carries checksum 0, which HeaderOnlyCommand also expects from the real
	// sender.
	cmd.pdu_crc16 = pdu.empty() ? 0 : zub_crc16(pdu.data(), pdu.size());
	// Computed after the fields above are set; changing a covered field later makes the header
	// invalid.
	cmd.cmd_crc16 = zub_crc16(&cmd, ZUB_NET_CMD_CRC_SZ);
	memcpy(out.data(), &cmd, sizeof(cmd));
	out.insert(out.end(), pdu.begin(), pdu.end());
	return out;
}

static std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST_F(NetPair, LongPayloadTravelsInFragmentsAndIsReassembled)
{
	// 2500 bytes split at 1024 give 1024 + 1024 + 452, so the first two fragments carry the MORE
	// flag and the last does not.
	std::string payload(2500, '\0');
	uint64_t tag = 0x1234;

	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = (char)(i * 7);
	ASSERT_EQ(zub_net_send_cmd(fd[0], ZUB_NET_CMD_JOB, payload.data(), payload.size(), &tag,
				   nullptr), 0);

	std::vector<uint8_t> raw = drain(fd[1]);
	const uint32_t sizes[] = { 1024, 1024, 452 };
	size_t off = 0;
	for (int i = 0; i < 3; i++) {
		struct zub_net_cmd h;

		ASSERT_GE(raw.size(), off + sizeof(h));
		// Copied out because a header in the middle of the byte stream need not be aligned for the
		// struct.
		memcpy(&h, raw.data() + off, sizeof(h));
		EXPECT_EQ(h.version, ZUB_SERVER_VER);
		EXPECT_EQ(h.opcode, ZUB_NET_CMD_JOB);
		EXPECT_EQ(h.tag, 0x1234U);
		EXPECT_EQ(h.pdu_len, sizes[i]);
		EXPECT_EQ(h.flags, i < 2 ? (uint32_t)ZUB_NET_CMD_F_MORE : 0U);
		EXPECT_EQ(h.cmd_crc16, zub_crc16(&h, ZUB_NET_CMD_CRC_SZ));
		EXPECT_EQ(h.pdu_crc16, zub_crc16(raw.data() + off + sizeof(h), h.pdu_len));
		off += sizeof(h) + h.pdu_len;
	}
	EXPECT_EQ(off, raw.size());

	// The sender's own bytes are replayed to the receiver, which must return one command with the
	// summed length and the MORE flag cleared.
	put(raw);
	struct zub_net_cmd *cmd = zub_net_recv_cmd(fd[0], true);
	ASSERT_NE(cmd, nullptr);
	EXPECT_EQ(cmd->pdu_len, 2500U);
	EXPECT_EQ(cmd->flags, 0U);
	EXPECT_EQ(memcmp(cmd->payload, payload.data(), 2500), 0);
	// One byte past the payload is readable and zero, so text payloads can be used as C strings.
	EXPECT_EQ(cmd->payload[2500], 0);
	free(cmd);
}

TEST_F(NetPair, HeaderOnlyCommand)
{
	ASSERT_EQ(zub_net_send_simple_cmd(fd[0], ZUB_NET_CMD_RUN, 9, nullptr), 0);
	std::vector<uint8_t> raw = drain(fd[1]);
	struct zub_net_cmd h;

	ASSERT_EQ(raw.size(), sizeof(h));
	memcpy(&h, raw.data(), sizeof(h));
	EXPECT_EQ(h.pdu_len, 0U);
	EXPECT_EQ(h.pdu_crc16, 0);
	EXPECT_EQ(h.tag, 9U);
}

TEST_F(NetPair, BadFramesAreRefused)
{
	std::string kb(1024, 'a');
	std::vector<uint8_t> flipped = fragment(ZUB_NET_CMD_QUIT, 0, 0, "");
	std::vector<uint8_t> big = fragment(ZUB_NET_CMD_JOB, 0, 0, std::string(1025, 'b'));
	std::vector<uint8_t> badpdu = fragment(ZUB_NET_CMD_JOB, 0, 0, "job text");
	std::vector<uint8_t> cut = fragment(ZUB_NET_CMD_JOB, 0, 0, kb);

	// Both changes come after the checksums were computed, so the stored values no longer match
	// the bytes.
	flipped[2] ^= 1;
	badpdu.back() ^= 0x40;
	const struct {
		const char *what;
		std::vector<uint8_t> bytes;
	} cases[] = {
		{ "header crc off by one bit", flipped },
		{ "version 121", fragment(ZUB_NET_CMD_QUIT, 0, 0, "", 121) },
		{ "fragment of 1025 bytes", big },
		{ "payload crc", badpdu },
		{ "second fragment with another opcode",
		  cat(fragment(ZUB_NET_CMD_JOB, ZUB_NET_CMD_F_MORE, 0, kb),
		      fragment(ZUB_NET_CMD_TEXT, 0, 0, "x")) },
		{ "peer closes inside a payload", std::vector<uint8_t>(cut.begin(), cut.begin() + 100) },
	};
	// Each case gets its own pair, so bytes left unread by a refused frame cannot reach the next
	// case.
	for (const auto &c : cases) {
		int p[2];

		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
		ASSERT_EQ(write(p[1], c.bytes.data(), c.bytes.size()), (ssize_t)c.bytes.size());
		// Ends the stream, so a receiver wanting more than the 100 bytes of the cut frame sees end
		// of file instead of waiting forever.
		shutdown(p[1], SHUT_WR);
		EXPECT_EQ(zub_net_recv_cmd(p[0], true), nullptr) << c.what;
		close(p[0]);
		close(p[1]);
	}
}

TEST_F(NetPair, ReassemblyIsCappedByTheCaller)
{
	std::string kb(1024, 'c');

	// Each fragment is valid by itself; together they hold 3072 bytes, and the third passes the
	// 2048 limit that the first two fill exactly.
	put(cat(cat(fragment(ZUB_NET_CMD_JOB, ZUB_NET_CMD_F_MORE, 0, kb),
		    fragment(ZUB_NET_CMD_JOB, ZUB_NET_CMD_F_MORE, 0, kb)),
		fragment(ZUB_NET_CMD_JOB, 0, 0, kb)));
	EXPECT_EQ(__zub_net_recv_cmd(fd[0], true, 2048), nullptr);
}

TEST_F(NetPair, StatedTextLengthIsBoundedByThePayload)
{
	struct cmd_text_pdu pdu = {};
	std::string body;

	pdu.level = 2;
	// Claims 5000 bytes of text while only five follow; the command is still accepted, and the
	// text must end after "hello".
	pdu.buf_len = 5000;
	body.assign((const char *)&pdu, sizeof(pdu));
	body += "hello";
	put(fragment(ZUB_NET_CMD_TEXT, 0, 0, body));

	struct zub_net_cmd *cmd = zub_net_recv_cmd(fd[0], true);
	ASSERT_NE(cmd, nullptr);
	EXPECT_STREQ((const char *)cmd->payload + sizeof(pdu), "hello");
	free(cmd);
}

TEST_F(NetPair, TrackedRequestsHaveOpaqueTags)
{
	FLIST_HEAD(list);
	uint64_t t1 = 0xdead;

	// With a list, t1 is both input and output: 0xdead goes in and is kept as saved_tag, and the
	// generated tag that identifies the reply comes back.
	ASSERT_EQ(zub_net_send_cmd(fd[0], ZUB_NET_CMD_SEND_ETA, nullptr, 0, &t1, &list), 0);
	ASSERT_EQ(zub_net_send_simple_cmd(fd[0], ZUB_NET_CMD_PROBE, 0xbeef, &list), 0);
	EXPECT_NE(t1, 0U);
	EXPECT_NE(t1, 0xdeadU);

	struct zub_net_cmd_reply *rep = zub_net_take_reply(&list, t1);
	ASSERT_NE(rep, nullptr);
	EXPECT_EQ(rep->saved_tag, 0xdeadU);
	EXPECT_EQ(rep->opcode, ZUB_NET_CMD_SEND_ETA);
	free(rep);
	// Taking a reply unlinks it, so the same tag finds nothing a second time, and tag 0 matches no
	// entry.
	EXPECT_EQ(zub_net_take_reply(&list, t1), nullptr);
	EXPECT_EQ(zub_net_take_reply(&list, 0), nullptr);

	// The simple command does not hand back its generated tag, so its entry is read straight from
	// the list and must be unlinked before it is freed.
	rep = flist_first_entry(&list, struct zub_net_cmd_reply, list);
	EXPECT_EQ(rep->saved_tag, 0xbeefU);
	EXPECT_NE(rep->wire_tag, t1);
	flist_del(&rep->list);
	free(rep);
}

TEST(NetNames, OpcodesAndHashBuckets)
{
	EXPECT_STREQ(zub_server_op(ZUB_NET_CMD_DU), "DISK_UTIL");
	EXPECT_STREQ(zub_server_op(ZUB_NET_CMD_JOB_OPT), "JOB_OPT");
	EXPECT_STREQ(zub_server_op(23), "UNKNOWN/23");
	// The product wraps at 64 bits and its top 7 bits are the bucket, giving 0 to 127; key 3 lands
	// in bucket 18.
	EXPECT_EQ(client_hash_bucket(3), (unsigned int)((0x61C8864680B583EBULL * 3) >> 57));
}

// Without a port the result is 8765; a port alone leaves the host null, and a socket path is
// returned as the host. Ports 0 and 70000 are refused, while 65535 is the highest accepted.
TEST(NetAddress, Forms)
{
	static const struct {
		const char *text;
		int ret;
		bool is_sock;
		int ipv6;
		int port;
		const char *host;
		const char *addr;
	} cases[] = {
		{ "ip6:fe80::1,9000", 0, false, 1, 9000, "fe80::1", "fe80::1" },
		{ "ip:127.0.0.1", 0, false, 0, 8765, "127.0.0.1", "127.0.0.1" },
		{ "ip4:10.1.2.3,1", 0, false, 0, 1, "10.1.2.3", "10.1.2.3" },
		{ "127.0.0.2,65535", 0, false, 0, 65535, "127.0.0.2", "127.0.0.2" },
		{ ":8766", 0, false, 0, 8766, nullptr, nullptr },
		{ "ip6:,8767", 0, false, 1, 8767, nullptr, nullptr },
		{ "sock:/tmp/zub.sock", 0, true, 0, 8765, "/tmp/zub.sock", nullptr },
		{ ":0", -1, false, 0, 0, nullptr, nullptr },
		{ ":abc", -1, false, 0, 0, nullptr, nullptr },
		{ "127.0.0.1,70000", -1, false, 0, 0, nullptr, nullptr },
		{ "ip6:not-a-host.invalid", -1, false, 1, 0, nullptr, nullptr },
	};
	for (const auto &c : cases) {
		struct in_addr a4 = {};
		struct in6_addr a6 = {};
		// Starts null because the free below also runs for refused strings, which may leave no
		// host.
		char *host = nullptr, text[INET6_ADDRSTRLEN] = "";
		bool is_sock;
		int port, ipv6;
		int ret = zub_server_parse_string(c.text, &host, &is_sock, &port, &a4, &a6, &ipv6);

		EXPECT_EQ(ret, c.ret) << c.text;
		// The other outputs start uninitialised, so they are compared only after success.
		if (!ret) {
			EXPECT_EQ(is_sock, c.is_sock) << c.text;
			EXPECT_EQ(ipv6, c.ipv6) << c.text;
			EXPECT_EQ(port, c.port) << c.text;
			EXPECT_STREQ(host, c.host) << c.text;
			if (c.addr) {
				inet_ntop(ipv6 ? AF_INET6 : AF_INET, ipv6 ? (void *)&a6 : (void *)&a4,
					  text, sizeof(text));
				EXPECT_STREQ(text, c.addr) << c.text;
			}
		}
		free(host);
	}
}
