/*
 * Exercises how I/O engines are found, checked, loaded and released, whether registered in the
 * process or held in a shared object, and how their help is printed. The fixture registers the
 * built-in engines before each test, and jobs are zeroed thread_data whose deleter gives a loaded
 * engine back. Engine records sit in one list and are shared between jobs, so a test that adds its
 * own record takes it out again. Messages are read by pointing f_out and f_err at memory streams,
 * and so_loaded shows whether the last reference to an object is gone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include "init.h"
#include "ioengines.h"
#include "job.h"
#include "log.h"

namespace {

const std::string so_dir = ZUB_SO_ENGINE_DIR;

/* Collects what the logging functions print while it lives. */
class LogCapture {
public:
	// The old streams are saved first, so that the destructor can put them back. Text logged
	// before this point isn't seen.
	LogCapture()
	{
		out_ = open_memstream(&out_buf_, &out_len_);
		err_ = open_memstream(&err_buf_, &err_len_);
		saved_out_ = f_out;
		saved_err_ = f_err;
		f_out = out_;
		f_err = err_;
	}
	~LogCapture()
	{
		// The log pointers are restored before the streams close, so nothing can log to a closed
		// stream. The buffers are freed last, since fclose may still write to or move them.
		f_out = saved_out_;
		f_err = saved_err_;
		fclose(out_);
		fclose(err_);
		free(out_buf_);
		free(err_buf_);
	}
	// A memory stream updates its buffer pointer and length only on a flush or close, hence the
	// fflush. The text runs from construction on, not from the previous call.
	std::string out() { fflush(out_); return std::string(out_buf_, out_len_); }
	std::string err() { fflush(err_); return std::string(err_buf_, err_len_); }

private:
	FILE *out_, *err_, *saved_out_, *saved_err_;
	char *out_buf_ = nullptr, *err_buf_ = nullptr;
	size_t out_len_ = 0, err_len_ = 0;
};

struct TdFree {
	void operator()(struct thread_data *td) const
	{
		// A job whose io_ops was never set skips the release; this covers failed loads and tests
		// that keep the result of load_ioengine in a local. The engine goes first, while the job
		// and its option strings still exist.
		if (td->io_ops)
			free_ioengine(td);
		free(td->o.ioengine);
		free(td->o.ioengine_so_path);
		free(td);
	}
};
using TdPtr = std::unique_ptr<struct thread_data, TdFree>;

// The strings are heap copies because the deleter frees them; a test that swaps the engine name
// must do the same.
TdPtr new_td(const char *engine, const char *so_path = nullptr)
{
	TdPtr td((struct thread_data *) calloc(1, sizeof(struct thread_data)));

	td->o.ioengine = strdup(engine);
	if (so_path)
		td->o.ioengine_so_path = strdup(so_path);
	return td;
}

/* True while the object is mapped in the process. */
bool so_loaded(const std::string &name)
{
	// RTLD_NOLOAD gives a handle only if the object is already mapped, but that handle counts as a
	// reference. Without the dlclose below, asking would itself keep the object loaded.
	void *h = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);

	if (!h)
		return false;
	dlclose(h);
	return true;
}

class IoEngines : public ::testing::Test {
protected:
	// Runs before every test in the same process, so registering must be harmless when repeated.
	void SetUp() override { zub_register_builtin_engines(); }
};

// This and the next two stubs fill handler slots in hand-made records; no test here queues a unit
// through them.
enum zub_q_status fake_queue(struct thread_data *, struct io_u *)
{
	return ZUB_Q_COMPLETED;
}

int fake_getevents(struct thread_data *, unsigned int, unsigned int, const struct timespec *)
{
	return 0;
}

struct io_u *fake_event(struct thread_data *, int)
{
	return nullptr;
}

} /* namespace */

TEST_F(IoEngines, EnghelpListsBuiltinsInRegistrationOrder)
{
	LogCapture cap;

	/* a second registration must not duplicate the list */
	zub_register_builtin_engines();
	EXPECT_EQ(zub_show_ioengine_help(nullptr), 0);
	EXPECT_EQ(zub_show_ioengine_help(""), 0);
	const std::string list = "Available IO engines:\n\tcpuio\n\tmmap\n\tsync\n\tpsync\n"
				 "\tvsync\n\tpvsync\n\tpvsync2\n\tnull\n\tio_uring\n\tio_uring_cmd\n"
				 "\tnet\n\tnetsplice\n"
				 "\tftruncate\n\tfilecreate\n\tfilestat\n\tfiledelete\n"
				 "\tdircreate\n\tdirstat\n\tdirdelete\n\texec\n\tpage_fault\n"
				 "\tfalloc\n\te4defrag\n\tsplice\n\tmtd\n\tsg\n";
	// Two help calls print the list once each. Engines registered twice would show up as repeated
	// names within a list.
	EXPECT_EQ(cap.out(), list + list);
}

TEST_F(IoEngines, RegisterAppendsAndUnregisterRemoves)
{
	struct ioengine_ops extra = {};

	extra.name = "extra";
	register_ioengine(&extra);
	{
		LogCapture cap;

		zub_show_ioengine_help(nullptr);
		EXPECT_TRUE(cap.out().ends_with("\tsg\n\textra\n"));
	}
	unregister_ioengine(&extra);
	// The removed node points to itself, as an empty list does, and keeps no link into the
	// registry. The record is on the stack, so it must be off the list before the test returns.
	EXPECT_EQ(extra.list.next, &extra.list);
	LogCapture cap;

	zub_show_ioengine_help(nullptr);
	EXPECT_TRUE(cap.out().ends_with("\tsg\n"));
}

TEST_F(IoEngines, BuiltinsLoadByNameWithTheirFlags)
{
	const struct {
		const char *name;
		int flags;
	} cases[] = {
		{ "sync", ZUB_SYNCIO | ZUB_SYNCFS | ZUB_NO_OFFLOAD },
		{ "psync", ZUB_SYNCIO | ZUB_SYNCFS },
		{ "vsync", ZUB_SYNCIO | ZUB_SYNCFS | ZUB_NO_OFFLOAD },
		{ "pvsync", ZUB_SYNCIO | ZUB_SYNCFS },
		{ "pvsync2", ZUB_SYNCIO | ZUB_ATOMICWRITES | ZUB_SYNCFS },
		{ "null", ZUB_DISKLESSIO | ZUB_FAKEIO },
		{ "cpuio", ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_NOIO },
		{ "mmap", ZUB_SYNCIO | ZUB_NOEXTEND },
		{ "net", ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_UNIDIR | ZUB_PIPEIO | ZUB_BIT_BASED },
		{ "netsplice", ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_UNIDIR | ZUB_PIPEIO },
		{ "ftruncate", ZUB_SYNCIO | ZUB_FAKEIO | ZUB_SYNCFS },
		{ "filecreate", ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_FAKEIO | ZUB_NOSTATS |
				ZUB_NOFILEHASH | ZUB_SYNCFS },
		{ "filestat", ZUB_SYNCIO | ZUB_FAKEIO | ZUB_NOSTATS | ZUB_NOFILEHASH },
		{ "filedelete", ZUB_SYNCIO | ZUB_FAKEIO | ZUB_NOSTATS | ZUB_NOFILEHASH | ZUB_SYNCFS },
		{ "dircreate", ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_FAKEIO | ZUB_NOSTATS |
			       ZUB_NOFILEHASH },
		{ "dirstat", ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_FAKEIO | ZUB_NOSTATS | ZUB_NOFILEHASH },
		{ "dirdelete", ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_FAKEIO | ZUB_NOSTATS |
			       ZUB_NOFILEHASH | ZUB_SYNCFS },
		{ "exec", ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_NOIO },
		{ "page_fault", ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_NOEXTEND },
		{ "falloc", ZUB_SYNCIO | ZUB_SYNCFS },
		{ "e4defrag", ZUB_SYNCIO },
		{ "splice", ZUB_SYNCIO | ZUB_PIPEIO },
		{ "mtd", ZUB_SYNCIO | ZUB_NOEXTEND },
		{ "sg", ZUB_SYNCIO | ZUB_RO_NEEDS_RW_OPEN | ZUB_NO_OFFLOAD },
	};

	for (const auto &c : cases) {
		TdPtr td = new_td(c.name);
		struct ioengine_ops *ops = load_ioengine(td.get());

		ASSERT_NE(ops, nullptr) << c.name;
		EXPECT_STREQ(ops->name, c.name);
		EXPECT_EQ(ops->version, ZUB_IOOPS_VERSION);
		// ZUB_RAWIO is masked out because a direct job sets it on the shared record, where it
		// stays for later loads. The result must not depend on which jobs ran before.
		EXPECT_EQ(ops->flags & ~ZUB_RAWIO, c.flags) << c.name;
		// No handle means there is no shared object to close for a built-in engine.
		EXPECT_EQ(ops->dlhandle, nullptr);
	}
}

TEST_F(IoEngines, UnknownEngineIsNotLoadable)
{
	const struct {
		const char *ioengine;
		const char *message;
	} cases[] = {
		{ "nosuch", "zub: engine nosuch not loadable\n" },
		/* every spelling of the native asynchronous interface means libaio */
		{ "aio", "zub: engine libaio not loadable\n" },
		{ "aio-foo", "zub: engine libaio not loadable\n" },
		{ "linuxaio", "zub: engine libaio not loadable\n" },
	};

	for (const auto &c : cases) {
		TdPtr td = new_td(c.ioengine);
		LogCapture cap;

		EXPECT_EQ(load_ioengine(td.get()), nullptr);
		EXPECT_EQ(cap.err(), c.message);
		EXPECT_EQ(td->error, -1);
		// A name that isn't registered is tried as a shared object, so the recorded error names
		// dlopen.
		EXPECT_NE(strstr(td->verror, ", func=dlopen, error="), nullptr) << td->verror;
	}
}

TEST_F(IoEngines, BrokenRecordsAreRefused)
{
	// Each record has one reason to be refused. no_events isn't synchronous and has getevents but
	// no event, and both are needed; no_offload is complete and fails only when submission is
	// offloaded. sync_no_offload needs no event handlers, so the flag alone decides.
	struct ioengine_ops no_queue = {}, no_events = {}, no_offload = {}, sync_no_offload = {};

	no_queue.name = "t_noqueue";
	no_queue.version = ZUB_IOOPS_VERSION;
	no_queue.flags = ZUB_SYNCIO;
	no_events.name = "t_noevents";
	no_events.version = ZUB_IOOPS_VERSION;
	no_events.queue = fake_queue;
	no_events.getevents = fake_getevents;
	no_offload.name = "t_nooffload";
	no_offload.version = ZUB_IOOPS_VERSION;
	no_offload.flags = ZUB_NO_OFFLOAD;
	no_offload.queue = fake_queue;
	no_offload.getevents = fake_getevents;
	no_offload.event = fake_event;
	/* synchronous engines that use the file position refuse offload too */
	sync_no_offload.name = "t_syncnooffload";
	sync_no_offload.version = ZUB_IOOPS_VERSION;
	sync_no_offload.flags = ZUB_SYNCIO | ZUB_NO_OFFLOAD;
	sync_no_offload.queue = fake_queue;

	const struct {
		struct ioengine_ops *ops;
		unsigned int submit_mode;
		const char *message;
	} cases[] = {
		{ &no_queue, 0, "t_noqueue: no queue handler\n" },
		{ &no_events, 0, "t_noevents: no event/getevents handler\n" },
		{ &no_offload, 1, "t_nooffload: can't be used with offloaded submit. Use a sync engine\n" },
		{ &no_offload, 0, "" },
		{ &sync_no_offload, 1,
		  "t_syncnooffload: can't be used with offloaded submit. Use a sync engine\n" },
	};

	for (const auto &c : cases) {
		TdPtr td = new_td(c.ops->name);
		LogCapture cap;

		register_ioengine(c.ops);
		td->o.io_submit_mode = c.submit_mode;
		struct ioengine_ops *ops = load_ioengine(td.get());
		// Removed right after the load, so the next case starts from the built-in list and no
		// stack record stays behind.
		unregister_ioengine(c.ops);
		// Success returns the registered record itself, not a copy; a case that expects a message
		// expects null.
		EXPECT_EQ(ops, *c.message ? nullptr : c.ops) << c.ops->name;
		EXPECT_EQ(cap.err(), c.message);
	}
}

TEST_F(IoEngines, SharedObjectFoundByEachLookupForm)
{
	const std::string ioengine_so = so_dir + "/so_ioengine";
	const std::string get_so = so_dir + "/so_get_ioengine";
	// The last column is the name under which so_loaded asks for the object, which for the
	// external form lacks the prefix.
	const struct {
		std::string ioengine;
		std::string so_path;
		std::string loaded;
	} cases[] = {
		/* a bare name found on the run path, exporting its record under that name */
		{ "zub_so_engine", "", "zub_so_engine" },
		{ "external:" + ioengine_so, ioengine_so, ioengine_so },
		{ get_so, "", get_so },
	};

	for (const auto &c : cases) {
		TdPtr td = new_td(c.ioengine.c_str(), c.so_path.empty() ? nullptr : c.so_path.c_str());
		LogCapture cap;

		// Stored in the job because free_ioengine works from td->io_ops.
		td->io_ops = load_ioengine(td.get());
		ASSERT_NE(td->io_ops, nullptr) << c.ioengine << ": " << cap.err() << td->verror;
		EXPECT_STREQ(td->io_ops->name, "so_engine");
		EXPECT_NE(td->io_ops->dlhandle, nullptr);
		EXPECT_EQ(td->error, 0);
		// Released by hand so that unloading can be checked. It leaves io_ops null, so the deleter
		// doesn't release the engine again.
		free_ioengine(td.get());
		EXPECT_EQ(td->io_ops, nullptr);
		EXPECT_FALSE(so_loaded(c.loaded)) << c.loaded;
	}
}

TEST_F(IoEngines, WrongVersionIsRefusedAndUnloaded)
{
	const std::string path = so_dir + "/so_v38";
	TdPtr td = new_td(path.c_str());
	LogCapture cap;

	EXPECT_EQ(load_ioengine(td.get()), nullptr);
	EXPECT_EQ(cap.err(), "bad ioops version 38 (want 39)\n");
	// The version can be read only once the object is open, so the refusal has to close it again;
	// the job holds no engine that the deleter could release.
	EXPECT_FALSE(so_loaded(path));
}

TEST_F(IoEngines, EngineOptionRecordFromDefaultsOrCopied)
{
	const std::string path = so_dir + "/so_ioengine";
	const std::string ioengine = "external:" + path;
	TdPtr td = new_td(ioengine.c_str(), path.c_str());

	td->flags = TD_F_DO_VERIFY;
	ASSERT_EQ(ioengine_load(td.get()), 0);
	ASSERT_NE(td->eo, nullptr);
	// The option record begins with a pointer back to its job, and the depth follows right after
	// that pointer. The default of 7 shows that the defaults were applied.
	EXPECT_EQ(*(struct thread_data **) td->eo, td.get());
	unsigned int *depth = (unsigned int *) ((char *) td->eo + sizeof(void *));
	EXPECT_EQ(*depth, 7u);
	// The engine's flags are kept in the job's own flag word, shifted up, and the flag set earlier
	// must survive. The cast widens the value before the shift so that no high bits are lost.
	EXPECT_EQ(td->flags, TD_F_DO_VERIFY | ((uint64_t) ZUB_SYNCIO << TD_ENG_FLAG_SHIFT));

	/* loading again by a name that differs from the record's keeps one reference */
	ASSERT_EQ(ioengine_load(td.get()), 0);

	/* a numjobs copy starts from its parent's record and gets its own */
	*depth = 9;
	TdPtr copy = new_td(ioengine.c_str(), path.c_str());
	// The copy starts out pointing at its parent's record, as a plain structure copy would.
	// Loading must replace that pointer with a duplicate: 9 comes from the parent, where fresh
	// defaults would give 7, and the back pointer must name the new job.
	copy->eo = td->eo;
	ASSERT_EQ(ioengine_load(copy.get()), 0);
	ASSERT_NE(copy->eo, td->eo);
	EXPECT_EQ(*(struct thread_data **) copy->eo, copy.get());
	EXPECT_EQ(*(unsigned int *) ((char *) copy->eo + sizeof(void *)), 9u);

	free_ioengine(copy.get());
	EXPECT_EQ(copy->eo, nullptr);
	// The parent still holds its reference here, so releasing the copy must not unmap the object.
	EXPECT_TRUE(so_loaded(path));
	free_ioengine(td.get());
	// Had the repeated load above taken an extra reference, the object would still be mapped now.
	EXPECT_FALSE(so_loaded(path));
}

TEST_F(IoEngines, SwitchingEnginesReleasesTheOldOne)
{
	const std::string path = so_dir + "/so_get_ioengine";
	TdPtr td = new_td(path.c_str());

	ASSERT_EQ(ioengine_load(td.get()), 0);
	EXPECT_NE(td->eo, nullptr);
	free(td->o.ioengine);
	td->o.ioengine = strdup("psync");
	ASSERT_EQ(ioengine_load(td.get()), 0);
	EXPECT_STREQ(td->io_ops->name, "psync");
	// psync has no options, so the old engine's record must be gone rather than left for an engine
	// that doesn't know its layout.
	EXPECT_EQ(td->eo, nullptr);
	EXPECT_FALSE(so_loaded(path));
}

TEST_F(IoEngines, LoadFailuresAreReported)
{
	TdPtr td = new_td("nosuch");
	LogCapture cap;

	EXPECT_EQ(ioengine_load(td.get()), 1);
	EXPECT_EQ(cap.err(), "zub: engine nosuch not loadable\nzub: failed to load engine\n");
	free(td->o.ioengine);
	// Clearing the pointer leads the next load to its no-engine message and keeps the deleter from
	// freeing the string twice.
	td->o.ioengine = nullptr;
	EXPECT_EQ(ioengine_load(td.get()), 1);
	// The capture still holds the first failure's text, so only the end is compared.
	EXPECT_TRUE(cap.err().ends_with("zub: internal fault, no IO engine specified\n"));
}

TEST_F(IoEngines, DirectMarksTheSharedRecordRaw)
{
	// Declared before both jobs and so destroyed after them: their deleters release an engine
	// whose record must still exist, even though it has left the list by then.
	struct ioengine_ops raw = {};

	raw.name = "t_raw";
	raw.version = ZUB_IOOPS_VERSION;
	raw.flags = ZUB_SYNCIO;
	raw.queue = fake_queue;
	register_ioengine(&raw);

	TdPtr direct = new_td("t_raw");
	direct->o.odirect = 1;
	ASSERT_EQ(ioengine_load(direct.get()), 0);
	EXPECT_TRUE(td_ioengine_flagged(direct.get(), ZUB_RAWIO));

	/* the record is shared: a later buffered job of the engine carries it too */
	TdPtr buffered = new_td("t_raw");
	ASSERT_EQ(ioengine_load(buffered.get()), 0);
	EXPECT_TRUE(td_ioengine_flagged(buffered.get(), ZUB_RAWIO));
	unregister_ioengine(&raw);
}

TEST_F(IoEngines, EnghelpShowsAnEnginesOptions)
{
	const std::string path = so_dir + "/so_ioengine";
	{
		LogCapture cap;

		EXPECT_EQ(zub_show_ioengine_help(path.c_str()), 0);
		EXPECT_NE(cap.out().find("so_depth"), std::string::npos) << cap.out();
	}
	{
		LogCapture cap;

		// A comma and an option name after the engine narrow the help to that option.
		EXPECT_EQ(zub_show_ioengine_help((path + ",so_depth").c_str()), 0);
		EXPECT_NE(cap.out().find("Depth of the shared-object test engine"),
			  std::string::npos) << cap.out();
	}
	// Showing help loads the object for a moment and must not leave it mapped.
	EXPECT_FALSE(so_loaded(path));

	const struct {
		const char *arg;
		const char *message;
	} failures[] = {
		{ "psync", "IO engine psync has no options\n" },
		{ "nosuch", "zub: engine nosuch not loadable\nIO engine nosuch not found\n" },
	};
	for (const auto &f : failures) {
		LogCapture cap;

		EXPECT_EQ(zub_show_ioengine_help(f.arg), 1);
		// For an unknown engine the loader reports first and the help function adds its own line.
		EXPECT_EQ(cap.err(), f.message);
	}
}
