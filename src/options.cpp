/*
 * Turns option texts such as "numjobs=4" into fields of a job's struct thread_options, driven by a
 * table whose entries name the fields by byte offset. A text gets its environment variables and
 * keywords replaced, is tried against the job table, and if unknown there, against the options of
 * the job's IO engine, which is loaded at that point. An entry's index is also its bit in
 * set_options, which records that the option was given. zub_keywords_init must run before texts
 * are parsed, or keywords stay in them. Other functions copy and free what a record owns, build
 * the getopt_long array and let profiles change the table.
 */
#include "options.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "compiler.h"
#include "dedupe.h"
#include "exp/expression-parser.h"
#include "file.h"
#include "gettime.h"
#include "init.h"
#include "ioengines.h"
#include "iolog.h"
#include "job.h"
#include "lib/num2str.h"
#include "libzub.h"
#include "log.h"
#include "options-cb.h"
#include "stat.h"
#include "zub.h"

// Byte offset of a field in struct thread_options, in the form off1 to off6 take. Array elements
// work as well: bs, bs[1] and bs[2] give three offsets one element apart, which is how a single
// option reaches the values of three data directions.
#define td_var_offset(var)	((unsigned int) offsetof(struct thread_options, var))

/*
 * The order of this table fixes the bit of every option in set_options and
 * the network form of a job's options: new options go at the end.
 */
constinit struct zub_option zub_options[ZUB_MAX_OPTS] = {
	{
		.name = "description",
		.lname = "Description of job",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(description),
		.help = "Text job description",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_DESC,
	},
	{
		.name = "name",
		.lname = "Job name",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(name),
		.help = "Name of this job",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_DESC,
	},
	{
		.name = "wait_for",
		.lname = "Wait for job",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(wait_for),
		.help = "Name of the job this one waits for before starting",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_DESC,
	},
	{
		.name = "filename",
		.lname = "Filename(s)",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(filename),
		.maxlen = 4096,
		.prio = -1,
		.cb = str_filename_cb,
		.help = "File(s) to use for the workload",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_FILENAME,
	},
	{
		.name = "filetype",
		.lname = "File type",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(filetype),
		.help = "Type of the files to use, when it can not be detected",
		.def = "none",
		.posval = {
			{ .ival = "none", .oval = 0 },
			{ .ival = "file", .oval = ZUB_TYPE_FILE },
			{ .ival = "block", .oval = ZUB_TYPE_BLOCK },
			{ .ival = "char", .oval = ZUB_TYPE_CHAR },
		},
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_FILENAME,
	},
	{
		.name = "directory",
		.lname = "Directory",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(directory),
		.cb = str_directory_cb,
		.help = "Directory to store files in",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_FILENAME,
	},
	{
		.name = "filename_format",
		.lname = "Filename format",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(filename_format),
		.prio = -1,
		.help = "Override default $jobname.$jobnum.$filenum naming",
		.def = "$jobname.$jobnum.$filenum",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_FILENAME,
	},
	{
		.name = "unique_filename",
		.lname = "Unique Filename",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(unique_filename),
		.help = "For network clients, prefix file names with the source IP",
		.def = "1",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_FILENAME,
	},
	{
		.name = "lockfile",
		.lname = "Lockfile",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(file_lock_mode),
		.prio = 1,
		.help = "Lock file when doing IO to it",
		.def = "none",
		.posval = {
			{ .ival = "none", .oval = FILE_LOCK_NONE },
			{ .ival = "exclusive", .oval = FILE_LOCK_EXCLUSIVE },
			{ .ival = "readwrite", .oval = FILE_LOCK_READWRITE },
		},
		.parent = "filename",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_FILENAME,
	},
	{
		.name = "opendir",
		.lname = "Open directory",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(opendir),
		.cb = str_opendir_cb,
		.help = "Recursively add files from this directory and down",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_FILENAME,
	},
	{
		.name = "rw",
		.lname = "Read/write",
		.alias = "readwrite",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(td_ddir),
		.cb = str_rw_cb,
		.help = "IO direction",
		.def = "read",
		.posval = {
			{ .ival = "read", .oval = TD_DDIR_READ },
			{ .ival = "write", .oval = TD_DDIR_WRITE },
			{ .ival = "trim", .oval = TD_DDIR_TRIM },
			{ .ival = "randread", .oval = TD_DDIR_RANDREAD },
			{ .ival = "randwrite", .oval = TD_DDIR_RANDWRITE },
			{ .ival = "randtrim", .oval = TD_DDIR_RANDTRIM },
			{ .ival = "rw", .oval = TD_DDIR_RW },
			{ .ival = "readwrite", .oval = TD_DDIR_RW },
			{ .ival = "randrw", .oval = TD_DDIR_RANDRW },
			{ .ival = "trimwrite", .oval = TD_DDIR_TRIMWRITE },
			{ .ival = "randtrimwrite", .oval = TD_DDIR_RANDTRIMWRITE },
		},
		.verify = rw_verify,
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BASIC,
	},
	{
		.name = "rw_sequencer",
		.lname = "RW Sequencer",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(rw_seq),
		.help = "IO offset generator modifier",
		.def = "sequential",
		.posval = {
			{ .ival = "sequential", .oval = RW_SEQ_SEQ },
			{ .ival = "identical", .oval = RW_SEQ_IDENT },
		},
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BASIC,
	},
	{
		.name = "ioengine",
		.lname = "IO Engine",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(ioengine),
		.help = "IO engine to use",
		.def = "psync",
		.posval = {
			{ .ival = "sync", .oval = 0 },
			{ .ival = "psync", .oval = 0 },
			{ .ival = "vsync", .oval = 0 },
			{ .ival = "pvsync", .oval = 0 },
			{ .ival = "pvsync2", .oval = 0 },
			{ .ival = "io_uring", .oval = 0 },
			{ .ival = "mmap", .oval = 0 },
			{ .ival = "splice", .oval = 0 },
			{ .ival = "netsplice", .oval = 0 },
			{ .ival = "sg", .oval = 0 },
			{ .ival = "null", .oval = 0 },
			{ .ival = "net", .oval = 0 },
			{ .ival = "cpuio", .oval = 0 },
			{ .ival = "e4defrag", .oval = 0 },
			{ .ival = "falloc", .oval = 0 },
			{ .ival = "filecreate", .oval = 0 },
			{ .ival = "external", .oval = 0, .cb = str_ioengine_external_cb },
			{ .ival = "nbd", .oval = 0 },
		},
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BASIC,
	},
	{
		.name = "iodepth",
		.lname = "IO Depth",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(iodepth),
		.minval = 1,
		.help = "Number of IO buffers to keep in flight",
		.def = "1",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BASIC,
	},
	{
		.name = "iodepth_batch",
		.lname = "IO Depth batch",
		.alias = "iodepth_batch_submit",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(iodepth_batch),
		.help = "Number of IO buffers to submit in one go",
		.def = "1",
		.parent = "iodepth",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BASIC,
	},
	{
		.name = "iodepth_batch_complete_min",
		.lname = "Min IO buffers to complete",
		.alias = "iodepth_batch_complete",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(iodepth_batch_complete_min),
		.help = "Min number of IO buffers to retrieve in one go",
		.def = "1",
		.parent = "iodepth",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BASIC,
	},
	{
		.name = "iodepth_batch_complete_max",
		.lname = "Max IO buffers to complete",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(iodepth_batch_complete_max),
		.help = "Max number of IO buffers to retrieve in one go",
		.parent = "iodepth",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BASIC,
	},
	{
		.name = "iodepth_low",
		.lname = "IO Depth batch low",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(iodepth_low),
		.help = "Low water mark for queuing depth",
		.parent = "iodepth",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BASIC,
	},
	{
		.name = "serialize_overlap",
		.lname = "Serialize overlap",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(serialize_overlap),
		.help = "Wait for in-flight IOs that collide to complete",
		.def = "0",
		.parent = "iodepth",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BASIC,
	},
	{
		.name = "io_submit_mode",
		.lname = "IO submit mode",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(io_submit_mode),
		.help = "How IO submissions and completions are done",
		.def = "inline",
		.posval = {
			{ .ival = "inline", .oval = IO_MODE_INLINE },
			{ .ival = "offload", .oval = IO_MODE_OFFLOAD },
		},
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BASIC,
	},
	{
		.name = "size",
		.lname = "Size",
		.type = ZUB_OPT_STR_VAL_ZONE,
		.off1 = td_var_offset(size),
		.cb = str_size_cb,
		.help = "Total size of device or files",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "io_size",
		.lname = "IO Size",
		.alias = "io_limit",
		.type = ZUB_OPT_STR_VAL_ZONE,
		.off1 = td_var_offset(io_size),
		.cb = str_io_size_cb,
		.help = "Total size of I/O to be performed",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "fill_device",
		.lname = "Fill device",
		.alias = "fill_fs",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(fill_device),
		.help = "Write until an ENOSPC error occurs",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "filesize",
		.lname = "File size",
		.type = ZUB_OPT_STR_VAL,
		.off1 = td_var_offset(file_size_low),
		.off2 = td_var_offset(file_size_high),
		.minval = 1,
		.help = "Size of individual files",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "file_append",
		.lname = "File append",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(file_append),
		.help = "IO will start at the end of the file(s)",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "offset",
		.lname = "IO offset",
		.alias = "fileoffset",
		.type = ZUB_OPT_STR_VAL_ZONE,
		.off1 = td_var_offset(start_offset),
		.cb = str_offset_cb,
		.help = "Start IO from this offset",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "offset_align",
		.lname = "IO offset alignment",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(start_offset_align),
		.help = "Start IO from this offset alignment",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "offset_increment",
		.lname = "IO offset increment",
		.type = ZUB_OPT_STR_VAL_ZONE,
		.off1 = td_var_offset(offset_increment),
		.cb = str_offset_increment_cb,
		.help = "What is the increment from one offset to the next",
		.def = "0",
		.parent = "offset",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "number_ios",
		.lname = "Number of IOs to perform",
		.type = ZUB_OPT_STR_VAL,
		.off1 = td_var_offset(number_ios),
		.help = "Force job completion after this number of IOs",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "num_range",
		.lname = "Number of ranges",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(num_range),
		.maxval = 256,
		.help = "Number of ranges for trim command",
		.def = "1",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "bs",
		.lname = "Block size",
		.alias = "blocksize",
		.type = ZUB_OPT_ULL,
		.off1 = td_var_offset(bs),
		.off2 = td_var_offset(bs[1]),
		.off3 = td_var_offset(bs[2]),
		.minval = 1,
		.help = "Block size unit",
		.def = "4096",
		.parent = "rw",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "ba",
		.lname = "Block size align",
		.alias = "blockalign",
		.type = ZUB_OPT_ULL,
		.off1 = td_var_offset(ba),
		.off2 = td_var_offset(ba[1]),
		.off3 = td_var_offset(ba[2]),
		.minval = 1,
		.help = "IO block offset alignment",
		.parent = "rw",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "bsrange",
		.lname = "Block size range",
		.alias = "blocksize_range",
		.type = ZUB_OPT_RANGE,
		.off1 = td_var_offset(min_bs),
		.off2 = td_var_offset(max_bs),
		.off3 = td_var_offset(min_bs[1]),
		.off4 = td_var_offset(max_bs[1]),
		.off5 = td_var_offset(min_bs[2]),
		.off6 = td_var_offset(max_bs[2]),
		.minval = 1,
		.help = "Set block size range (in more detail than bs)",
		.parent = "rw",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "bssplit",
		.lname = "Block size split",
		.type = ZUB_OPT_STR_ULL,
		.off1 = td_var_offset(bssplit),
		.cb = str_bssplit_cb,
		.help = "Set a specific mix of block sizes",
		.parent = "rw",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "bs_unaligned",
		.lname = "Block size unaligned",
		.alias = "blocksize_unaligned",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(bs_unaligned),
		.help = "Don't sector align IO buffer sizes",
		.parent = "rw",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "bs_is_seq_rand",
		.lname = "Block size division is seq/random (not read/write)",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(bs_is_seq_rand),
		.help = "Consider any blocksize setting to be sequential,random",
		.def = "0",
		.parent = "blocksize",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "randrepeat",
		.lname = "Random repeatable",
		.alias = "allrandrepeat",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(rand_repeatable),
		.help = "Use repeatable random IO pattern",
		.def = "1",
		.parent = "rw",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "randseed",
		.lname = "The random generator seed",
		.type = ZUB_OPT_STR_VAL,
		.off1 = td_var_offset(rand_seed),
		.help = "Set the random generator seed value",
		.def = "0x89",
		.parent = "rw",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "norandommap",
		.lname = "No randommap",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(norandommap),
		.help = "Accept potential duplicate random blocks",
		.parent = "rw",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "softrandommap",
		.lname = "Soft randommap",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(softrandommap),
		.help = "Set norandommap if randommap allocation fails",
		.def = "0",
		.parent = "norandommap",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "pcrandom",
		.lname = "Preconditioning random order",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(pcrandom),
		.help = "Issue random IO in the flash preconditioning order",
		.def = "0",
		.parent = "rw",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "pcr_num_regions",
		.lname = "Preconditioning region count",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(pcr_num_regions),
		.help = "Number of regions of the preconditioning order",
		.def = "100",
		.parent = "pcrandom",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "pcr_op",
		.lname = "Preconditioning over-provisioning",
		.type = ZUB_OPT_FLOAT_LIST,
		.off1 = td_var_offset(pcr_over_provisioning),
		.maxlen = 1,
		.help = "Over-provisioning fraction assumed by the preconditioning order",
		.def = "0.15",
		.parent = "pcrandom",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "pcr_cs",
		.lname = "Preconditioning cache size",
		.type = ZUB_OPT_ULL,
		.off1 = td_var_offset(pcr_cache_size),
		.help = "Cache size assumed by the preconditioning order",
		.def = "0",
		.parent = "pcrandom",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "random_generator",
		.lname = "Random Generator",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(random_generator),
		.help = "Type of random number generator to use",
		.def = "tausworthe",
		.posval = {
			{ .ival = "tausworthe", .oval = ZUB_RAND_GEN_TAUSWORTHE },
			{ .ival = "lfsr", .oval = ZUB_RAND_GEN_LFSR },
			{ .ival = "tausworthe64", .oval = ZUB_RAND_GEN_TAUSWORTHE64 },
		},
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "random_distribution",
		.lname = "Random Distribution",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(random_distribution),
		.cb = str_random_distribution_cb,
		.help = "Random offset distribution generator",
		.def = "random",
		.posval = {
			{ .ival = "random", .oval = ZUB_RAND_DIST_RANDOM },
			{ .ival = "zipf", .oval = ZUB_RAND_DIST_ZIPF },
			{ .ival = "pareto", .oval = ZUB_RAND_DIST_PARETO },
			{ .ival = "normal", .oval = ZUB_RAND_DIST_GAUSS },
			{ .ival = "zoned", .oval = ZUB_RAND_DIST_ZONED },
			{ .ival = "zoned_abs", .oval = ZUB_RAND_DIST_ZONED_ABS },
		},
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "percentage_random",
		.lname = "Percentage Random",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(perc_rand),
		.off2 = td_var_offset(perc_rand[1]),
		.off3 = td_var_offset(perc_rand[2]),
		.maxval = 100,
		.help = "Percentage of seq/random mix that should be random",
		.def = "100,100,100",
		.inverse = "percentage_sequential",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "percentage_sequential",
		.type = ZUB_OPT_DEPRECATED,
		.help = "Percentage of seq/random mix that should be sequential",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RANDOM,
	},
	{
		.name = "nrfiles",
		.lname = "Number of files",
		.alias = "nr_files",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(nr_files),
		.help = "Split job workload between this number of files",
		.def = "1",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "openfiles",
		.lname = "Number of open files",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(open_files),
		.help = "Number of files to keep open at the same time",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "file_service_type",
		.lname = "File service type",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(file_service_type),
		.cb = str_fst_cb,
		.help = "How to select which file to service next",
		.def = "roundrobin",
		.posval = {
			{ .ival = "random", .oval = ZUB_FSERVICE_RANDOM },
			{ .ival = "zipf", .oval = ZUB_FSERVICE_ZIPF },
			{ .ival = "pareto", .oval = ZUB_FSERVICE_PARETO },
			{ .ival = "normal", .oval = ZUB_FSERVICE_GAUSS },
			{ .ival = "gauss", .oval = ZUB_FSERVICE_GAUSS },
			{ .ival = "roundrobin", .oval = ZUB_FSERVICE_RR },
			{ .ival = "sequential", .oval = ZUB_FSERVICE_SEQ },
		},
		.parent = "nrfiles",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "fallocate",
		.lname = "Fallocate",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(fallocate_mode),
		.help = "Whether pre-allocation is performed when laying out files",
		.def = "native",
		.posval = {
			{ .ival = "none", .oval = ZUB_FALLOCATE_NONE },
			{ .ival = "native", .oval = ZUB_FALLOCATE_NATIVE },
			{ .ival = "posix", .oval = ZUB_FALLOCATE_POSIX },
			{ .ival = "keep", .oval = ZUB_FALLOCATE_KEEP_SIZE },
			{ .ival = "truncate", .oval = ZUB_FALLOCATE_TRUNCATE },
			{ .ival = "0", .oval = ZUB_FALLOCATE_NONE },
			{ .ival = "1", .oval = ZUB_FALLOCATE_POSIX },
		},
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "fadvise_hint",
		.lname = "Fadvise hint",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(fadvise_hint),
		.help = "Use fadvise() to advise the kernel on IO pattern",
		.def = "1",
		.posval = {
			{ .ival = "0", .oval = F_ADV_NONE },
			{ .ival = "1", .oval = F_ADV_TYPE },
			{ .ival = "random", .oval = F_ADV_RANDOM },
			{ .ival = "sequential", .oval = F_ADV_SEQUENTIAL },
			{ .ival = "noreuse", .oval = F_ADV_NOREUSE },
		},
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "fsync",
		.lname = "Fsync",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(fsync_blocks),
		.help = "Issue fsync for writes every given number of blocks",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "fdatasync",
		.lname = "Fdatasync",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(fdatasync_blocks),
		.help = "Issue fdatasync for writes every given number of blocks",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "write_barrier",
		.lname = "Write barrier",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(barrier_blocks),
		.help = "Make every Nth write a barrier write",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "sync_file_range",
		.lname = "Sync file range",
		.type = ZUB_OPT_STR_MULTI,
		.off1 = td_var_offset(sync_file_range),
		.cb = str_sfr_cb,
		.help = "Use sync_file_range()",
		.posval = {
			{ .ival = "wait_before", .oval = SYNC_FILE_RANGE_WAIT_BEFORE, .orval = 1 },
			{ .ival = "write", .oval = SYNC_FILE_RANGE_WRITE, .orval = 1 },
			{ .ival = "wait_after", .oval = SYNC_FILE_RANGE_WAIT_AFTER, .orval = 1 },
		},
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "direct",
		.lname = "Direct I/O",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(odirect),
		.help = "Use O_DIRECT IO (negates buffered)",
		.def = "0",
		.inverse = "buffered",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_TYPE,
	},
	{
		.name = "atomic",
		.lname = "Atomic I/O",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(oatomic),
		.help = "Use atomic IO with O_DIRECT (implies O_DIRECT)",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_TYPE,
	},
	{
		.name = "buffered",
		.lname = "Buffered I/O",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(odirect),
		.neg = 1,
		.help = "Use buffered IO (negates direct)",
		.def = "1",
		.inverse = "direct",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_TYPE,
	},
	{
		.name = "overwrite",
		.lname = "Overwrite",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(overwrite),
		.help = "When writing, set whether to overwrite current data",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "loops",
		.lname = "Loops",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(loops),
		.help = "Number of times to run the job",
		.def = "1",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
	},
	{
		.name = "numjobs",
		.lname = "Number of jobs",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(numjobs),
		.help = "Duplicate this job this many times",
		.def = "1",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
	},
	{
		.name = "startdelay",
		.lname = "Start delay",
		.type = ZUB_OPT_STR_VAL_TIME,
		.off1 = td_var_offset(start_delay),
		.off2 = td_var_offset(start_delay_high),
		.help = "Only start job when this period has passed",
		.def = "0",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
		.is_seconds = 1,
	},
	{
		.name = "runtime",
		.lname = "Runtime",
		.alias = "timeout",
		.type = ZUB_OPT_STR_VAL_TIME,
		.off1 = td_var_offset(timeout),
		.help = "Stop workload when this amount of time has passed",
		.def = "0",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
		.is_seconds = 1,
	},
	{
		.name = "time_based",
		.lname = "Time based",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(time_based),
		.help = "Keep running until runtime/timeout is met",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
	},
	{
		.name = "verify_only",
		.lname = "Verify only",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(verify_only),
		.help = "Verifies previously written data is still valid",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
	},
	{
		.name = "ramp_time",
		.lname = "Ramp time",
		.type = ZUB_OPT_STR_VAL_TIME,
		.off1 = td_var_offset(ramp_time),
		.help = "Ramp up time before measuring performance",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
		.is_seconds = 1,
	},
	{
		.name = "ramp_size",
		.lname = "Ramp size",
		.type = ZUB_OPT_STR_VAL,
		.off1 = td_var_offset(ramp_size),
		.minval = 1,
		.help = "Amount of data to transfer before measuring performance",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
	},
	{
		.name = "clocksource",
		.lname = "Clock source",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(clocksource),
		.cb = zub_clock_source_cb,
		.help = "What type of timing source to use",
		.posval = {
			{ .ival = "gettimeofday", .oval = CS_GTOD },
			{ .ival = "clock_gettime", .oval = CS_CGETTIME },
			{ .ival = "cpu", .oval = CS_CPUCLOCK },
		},
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CLOCK,
	},
	{
		.name = "mem",
		.lname = "I/O Memory",
		.alias = "iomem",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(mem_type),
		.cb = str_mem_cb,
		.help = "Backing type for IO buffers",
		.def = "malloc",
		.posval = {
			{ .ival = "malloc", .oval = MEM_MALLOC },
			{ .ival = "shm", .oval = MEM_SHM },
			{ .ival = "shmhuge", .oval = MEM_SHMHUGE },
			{ .ival = "mmap", .oval = MEM_MMAP },
			{ .ival = "mmapshared", .oval = MEM_MMAPSHARED },
			{ .ival = "mmaphuge", .oval = MEM_MMAPHUGE },
		},
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "iomem_align",
		.lname = "I/O memory alignment",
		.alias = "mem_align",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(mem_align),
		.help = "IO memory buffer offset alignment",
		.def = "0",
		.parent = "iomem",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "verify",
		.lname = "Verify",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(verify),
		.help = "Verify data written",
		.def = "0",
		.posval = {
			{ .ival = "0", .oval = VERIFY_NONE },
			{ .ival = "md5", .oval = VERIFY_MD5 },
			{ .ival = "crc64", .oval = VERIFY_CRC64 },
			{ .ival = "crc32", .oval = VERIFY_CRC32 },
			{ .ival = "crc32c-intel", .oval = VERIFY_CRC32C },
			{ .ival = "crc32c", .oval = VERIFY_CRC32C },
			{ .ival = "crc16", .oval = VERIFY_CRC16 },
			{ .ival = "crc7", .oval = VERIFY_CRC7 },
			{ .ival = "sha1", .oval = VERIFY_SHA1 },
			{ .ival = "sha256", .oval = VERIFY_SHA256 },
			{ .ival = "sha512", .oval = VERIFY_SHA512 },
			{ .ival = "sha3-224", .oval = VERIFY_SHA3_224 },
			{ .ival = "sha3-256", .oval = VERIFY_SHA3_256 },
			{ .ival = "sha3-384", .oval = VERIFY_SHA3_384 },
			{ .ival = "sha3-512", .oval = VERIFY_SHA3_512 },
			{ .ival = "xxhash", .oval = VERIFY_XXHASH },
			{ .ival = "meta", .oval = VERIFY_HDR_ONLY },
			{ .ival = "pattern", .oval = VERIFY_PATTERN_NO_HDR },
			{ .ival = "pattern_hdr", .oval = VERIFY_PATTERN },
			{ .ival = "null", .oval = VERIFY_NULL },
		},
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "do_verify",
		.lname = "Perform verify step",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(do_verify),
		.help = "Run verification stage after write",
		.def = "1",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verifysort",
		.type = ZUB_OPT_SOFT_DEPRECATED,
		.help = "Sort written verify blocks for read back",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verifysort_nr",
		.type = ZUB_OPT_SOFT_DEPRECATED,
		.help = "Pre-load and sort verify blocks for a read workload",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_interval",
		.lname = "Verify interval",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(verify_interval),
		.minval = 96,
		.help = "Store verify buffer header every N bytes",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_offset",
		.lname = "Verify offset",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(verify_offset),
		.minval = 48,
		.help = "Offset verify header location by N bytes",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_pattern",
		.lname = "Verify pattern",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(verify_pattern),
		.cb = str_verify_pattern_cb,
		.help = "Fill pattern for IO buffers",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_pattern_interval",
		.lname = "Verify pattern interval",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(verify_pattern_interval),
		.help = "Recompute the verify pattern every N bytes",
		.def = "0",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_fatal",
		.lname = "Verify fatal",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(verify_fatal),
		.help = "Exit on a single verify failure, don't continue",
		.def = "0",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_dump",
		.lname = "Verify dump",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(verify_dump),
		.help = "Dump contents of good and bad blocks on failure",
		.def = "0",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_async",
		.lname = "Verify asynchronously",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(verify_async),
		.help = "Number of async verifier threads to use",
		.def = "0",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_backlog",
		.lname = "Verify backlog",
		.type = ZUB_OPT_STR_VAL,
		.off1 = td_var_offset(verify_backlog),
		.help = "Verify after this number of blocks are written",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_backlog_batch",
		.lname = "Verify backlog batch",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(verify_batch),
		.help = "Verify this number of IO blocks",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_async_cpus",
		.lname = "Async verify CPUs",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(verify_cpumask),
		.cb = str_verify_cpus_allowed_cb,
		.help = "Set CPUs allowed for async verify threads",
		.parent = "verify_async",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "experimental_verify",
		.lname = "Experimental Verify",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(experimental_verify),
		.help = "Enable experimental verification",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_state_load",
		.lname = "Load verify state",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(verify_state),
		.help = "Load verify state from a previous run",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_state_save",
		.lname = "Save verify state",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(verify_state_save),
		.help = "Save verify state on termination",
		.def = "1",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_write_sequence",
		.lname = "Verify write sequence number",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(verify_write_sequence),
		.help = "Verify header write sequence number",
		.def = "1",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "verify_header_seed",
		.lname = "Verify header seed",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(verify_header_seed),
		.help = "Verify the header seed used to generate the buffer contents",
		.def = "1",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_VERIFY,
	},
	{
		.name = "trim_percentage",
		.lname = "Trim percentage",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(trim_percentage),
		.maxval = 100,
		.help = "Number of verify blocks to trim (i.e., discard)",
		.def = "0",
		.parent = "verify",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_TRIM,
	},
	{
		.name = "trim_verify_zero",
		.lname = "Verify trim zero",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(trim_zero),
		.help = "Verify that trimmed (i.e., discarded) blocks are returned as zeroes",
		.def = "1",
		.parent = "trim_percentage",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_TRIM,
	},
	{
		.name = "trim_backlog",
		.lname = "Trim backlog",
		.type = ZUB_OPT_STR_VAL,
		.off1 = td_var_offset(trim_backlog),
		.help = "Trim after this number of blocks are written",
		.parent = "trim_percentage",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_TRIM,
	},
	{
		.name = "trim_backlog_batch",
		.lname = "Trim backlog batch",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(trim_batch),
		.help = "Trim this number of IO blocks",
		.parent = "trim_percentage",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_TRIM,
	},
	{
		.name = "write_iolog",
		.lname = "Write I/O log",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(write_iolog_file),
		.help = "Store IO pattern to file",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "read_iolog",
		.lname = "Read I/O log",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(read_iolog_file),
		.help = "Playback IO pattern from file",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "read_iolog_chunked",
		.lname = "Read I/O log in parts",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(read_iolog_chunked),
		.help = "Read the I/O log in parts instead of all at once",
		.def = "0",
		.parent = "read_iolog",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "replay_no_stall",
		.lname = "Don't stall on replay",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(no_stall),
		.help = "Playback IO pattern file as fast as possible without stalls",
		.def = "0",
		.parent = "read_iolog",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "replay_redirect",
		.lname = "Redirect device for replay",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(replay_redirect),
		.help = "Replay all I/O onto this device, regardless of trace device",
		.parent = "read_iolog",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "replay_scale",
		.lname = "Replay offset scale factor",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(replay_scale),
		.help = "Scale offset down by this factor",
		.def = "1",
		.parent = "read_iolog",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "replay_align",
		.lname = "Replay alignment",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(replay_align),
		.help = "Align offsets to this blocksize",
		.parent = "read_iolog",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
		.pow2 = 1,
	},
	{
		.name = "replay_time_scale",
		.lname = "Replay Time Scale",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(replay_time_scale),
		.minval = 1,
		.help = "Scale time for replay events",
		.def = "100",
		.parent = "read_iolog",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "replay_skip",
		.lname = "Replay Skip",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(replay_skip),
		.cb = str_replay_skip_cb,
		.help = "Skip certain IO types (read,write,trim,sync)",
		.parent = "read_iolog",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "merge_blktrace_file",
		.lname = "Merged blktrace output filename",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(merge_blktrace_file),
		.help = "Merged block trace output filename",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "merge_blktrace_scalars",
		.lname = "Percentage to scale each trace",
		.type = ZUB_OPT_FLOAT_LIST,
		.off1 = td_var_offset(merge_blktrace_scalars),
		.maxlen = 20,
		.help = "Percentage to scale each trace",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "merge_blktrace_iters",
		.lname = "Number of iterations to run per trace",
		.type = ZUB_OPT_FLOAT_LIST,
		.off1 = td_var_offset(merge_blktrace_iters),
		.maxlen = 20,
		.help = "Number of iterations to run per trace",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IOLOG,
	},
	{
		.name = "exec_prerun",
		.lname = "Pre-execute runnable",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(exec_prerun),
		.help = "Execute this file prior to running job",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "exec_postrun",
		.lname = "Post-execute runnable",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(exec_postrun),
		.help = "Execute this file after running job",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "ioscheduler",
		.lname = "I/O scheduler",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(ioscheduler),
		.help = "Use this IO scheduler on the backing device",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "zonemode",
		.lname = "Mode for the zonesize, zonerange and zoneskip parameters",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(zone_mode),
		.help = "Mode for the zonesize, zonerange and zoneskip parameters",
		.def = "none",
		.posval = {
			{ .ival = "none", .oval = ZONE_MODE_NONE },
			{ .ival = "strided", .oval = ZONE_MODE_STRIDED },
			{ .ival = "zbd", .oval = ZONE_MODE_ZBD },
		},
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_ZONE,
	},
	{
		.name = "zonesize",
		.lname = "Zone size",
		.type = ZUB_OPT_STR_VAL,
		.off1 = td_var_offset(zone_size),
		.help = "Amount of data to read per zone",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_ZONE,
	},
	{
		.name = "zonecapacity",
		.lname = "Zone capacity",
		.type = ZUB_OPT_STR_VAL,
		.off1 = td_var_offset(zone_capacity),
		.help = "Capacity per zone",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_ZONE,
	},
	{
		.name = "zonerange",
		.lname = "Zone range",
		.type = ZUB_OPT_STR_VAL,
		.off1 = td_var_offset(zone_range),
		.help = "Give size of an IO zone",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_ZONE,
	},
	{
		.name = "zoneskip",
		.lname = "Zone skip",
		.type = ZUB_OPT_STR_VAL_ZONE,
		.off1 = td_var_offset(zone_skip),
		.cb = str_zoneskip_cb,
		.help = "Space between IO zones",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_ZONE,
	},
	{
		.name = "read_beyond_wp",
		.lname = "Allow reads beyond the zone write pointer",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(read_beyond_wp),
		.help = "Allow reads beyond the zone write pointer",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "max_open_zones",
		.lname = "Per device/file maximum number of open zones",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(max_open_zones),
		.maxval = 4096,
		.help = "Limit on the number of simultaneously opened sequential write zones with zonemode=zbd",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "job_max_open_zones",
		.lname = "Job maximum number of open zones",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(job_max_open_zones),
		.maxval = 4096,
		.help = "Limit on the number of simultaneously opened sequential write zones with zonemode=zbd by one thread/process",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "ignore_zone_limits",
		.lname = "Ignore zone resource limits",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(ignore_zone_limits),
		.help = "Ignore the zone resource limits (max open/active zones) reported by the device",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "zone_reset_threshold",
		.lname = "Zone reset threshold",
		.type = ZUB_OPT_FLOAT_LIST,
		.off1 = td_var_offset(zrt),
		.maxfp = 1,
		.minfp = 0,
		.maxlen = 1,
		.help = "Zoned block device reset threshold",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_ZONE,
	},
	{
		.name = "zone_reset_frequency",
		.lname = "Zone reset frequency",
		.type = ZUB_OPT_FLOAT_LIST,
		.off1 = td_var_offset(zrf),
		.maxfp = 1,
		.minfp = 0,
		.maxlen = 1,
		.help = "Zoned block device zone reset frequency in HZ",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_ZONE,
	},
	{
		.name = "recover_zbd_write_error",
		.lname = "Recover write errors when zonemode=zbd is set",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(recover_zbd_write_error),
		.help = "Continue writes for sequential workloads after write failures",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_ZONE,
	},
	{
		.name = "write_zone_remainder",
		.lname = "Short write for zone remainder",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(write_zone_remainder),
		.help = "Write the remainder of a zone with a short write",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_ZONE,
	},
	{
		.name = "fdp",
		.lname = "Flexible data placement",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(fdp),
		.help = "Use Data placement directive (FDP)",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "dataplacement",
		.lname = "Data Placement interface",
		.alias = "data_placement",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(dp_type),
		.help = "Data Placement interface to use",
		.def = "none",
		.posval = {
			{ .ival = "none", .oval = ZUB_DP_NONE },
			{ .ival = "fdp", .oval = ZUB_DP_FDP },
			{ .ival = "streams", .oval = ZUB_DP_STREAMS },
		},
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "plid_select",
		.lname = "Data placement ID selection strategy",
		.alias = "fdp_pli_select",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(dp_id_select),
		.help = "Strategy for selecting next placement ID",
		.def = "roundrobin",
		.posval = {
			{ .ival = "random", .oval = ZUB_DP_RANDOM },
			{ .ival = "roundrobin", .oval = ZUB_DP_RR },
			{ .ival = "scheme", .oval = ZUB_DP_SCHEME },
		},
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "plids",
		.lname = "Placement ID indices",
		.alias = "fdp_pli",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(dp_ids),
		.cb = str_fdp_pli_cb,
		.help = "Sets which placement IDs to use for the job",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "dp_scheme",
		.lname = "DP scheme",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(dp_scheme_file),
		.maxlen = 4096,
		.cb = str_dp_scheme_cb,
		.help = "File of the scheme that selects placement IDs by offset",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "lockmem",
		.lname = "Lock memory",
		.type = ZUB_OPT_STR_VAL,
		.off1 = td_var_offset(lockmem),
		.help = "Lock down this amount of memory (per worker)",
		.def = "0",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "rwmixread",
		.lname = "Read/write mix read",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(rwmix),
		.maxval = 100,
		.cb = str_rwmix_read_cb,
		.help = "Percentage of mixed workload that is reads",
		.def = "50",
		.inverse = "rwmixwrite",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RWMIX,
	},
	{
		.name = "rwmixwrite",
		.lname = "Read/write mix write",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(rwmix[1]),
		.maxval = 100,
		.cb = str_rwmix_write_cb,
		.help = "Percentage of mixed workload that is writes",
		.def = "50",
		.inverse = "rwmixread",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RWMIX,
	},
	{
		.name = "rwmixcycle",
		.type = ZUB_OPT_DEPRECATED,
		.help = "Cycle period for mixed read/write workloads",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RWMIX,
	},
	{
		.name = "comm",
		.lname = "Process name",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(comm),
		.help = "Process name to set for this job",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_DESC,
	},
	{
		.name = "nice",
		.lname = "Nice",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(nice),
		.maxval = 19,
		.minval = -20,
		.help = "Set job CPU nice value",
		.def = "0",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CRED,
	},
	{
		.name = "prio",
		.lname = "I/O nice priority",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(ioprio),
		.maxval = 7,
		.help = "Set job IO priority value",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CRED,
	},
	{
		.name = "prioclass",
		.lname = "I/O nice priority class",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(ioprio_class),
		.maxval = 3,
		.help = "Set job IO priority class",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CRED,
	},
	{
		.name = "priohint",
		.lname = "I/O nice priority hint",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(ioprio_hint),
		.maxval = 1023,
		.help = "Set job IO priority hint",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CRED,
	},
	{
		.name = "thinktime",
		.lname = "Thinktime",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(thinktime),
		.help = "Idle time between IO buffers (usec)",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_THINKTIME,
		.is_time = 1,
	},
	{
		.name = "thinktime_spin",
		.lname = "Thinktime spin",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(thinktime_spin),
		.help = "Start think time by spinning this amount (usec)",
		.def = "0",
		.parent = "thinktime",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_THINKTIME,
		.is_time = 1,
	},
	{
		.name = "thinkcycles",
		.lname = "Think cycles",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(thinkcycles),
		.help = "Spin for a constant amount of cycles between requests",
		.def = "0",
		.parent = "thinktime",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_THINKTIME,
	},
	{
		.name = "thinktime_blocks",
		.lname = "Thinktime blocks",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(thinktime_blocks),
		.help = "IO buffer period between 'thinktime'",
		.def = "1",
		.parent = "thinktime",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_THINKTIME,
	},
	{
		.name = "thinktime_blocks_type",
		.lname = "Thinktime blocks type",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(thinktime_blocks_type),
		.help = "How thinktime_blocks takes effect",
		.def = "complete",
		.posval = {
			{ .ival = "complete", .oval = THINKTIME_BLOCKS_TYPE_COMPLETE },
			{ .ival = "issue", .oval = THINKTIME_BLOCKS_TYPE_ISSUE },
		},
		.parent = "thinktime",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_THINKTIME,
	},
	{
		.name = "thinktime_iotime",
		.lname = "Thinktime interval",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(thinktime_iotime),
		.help = "IO time interval between 'thinktime'",
		.def = "0",
		.parent = "thinktime",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_THINKTIME,
		.is_seconds = 1,
		.is_time = 1,
	},
	{
		.name = "rate",
		.lname = "I/O rate",
		.type = ZUB_OPT_ULL,
		.off1 = td_var_offset(rate),
		.off2 = td_var_offset(rate[1]),
		.off3 = td_var_offset(rate[2]),
		.help = "Set bandwidth rate",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RATE,
	},
	{
		.name = "rate_min",
		.lname = "I/O min rate",
		.alias = "ratemin",
		.type = ZUB_OPT_ULL,
		.off1 = td_var_offset(ratemin),
		.off2 = td_var_offset(ratemin[1]),
		.off3 = td_var_offset(ratemin[2]),
		.help = "Job must meet this rate or it will be shutdown",
		.parent = "rate",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RATE,
	},
	{
		.name = "rate_iops",
		.lname = "I/O rate IOPS",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(rate_iops),
		.off2 = td_var_offset(rate_iops[1]),
		.off3 = td_var_offset(rate_iops[2]),
		.help = "Limit IO used to this number of IO operations/sec",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RATE,
	},
	{
		.name = "rate_iops_min",
		.lname = "I/O min rate IOPS",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(rate_iops_min),
		.off2 = td_var_offset(rate_iops_min[1]),
		.off3 = td_var_offset(rate_iops_min[2]),
		.help = "Job must meet this rate or it will be shut down",
		.parent = "rate_iops",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RATE,
	},
	{
		.name = "rate_process",
		.lname = "Rate Process",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(rate_process),
		.help = "What process controls how rated IO is managed",
		.def = "linear",
		.posval = {
			{ .ival = "linear", .oval = RATE_PROCESS_LINEAR },
			{ .ival = "poisson", .oval = RATE_PROCESS_POISSON },
		},
		.parent = "rate",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RATE,
	},
	{
		.name = "rate_cycle",
		.lname = "I/O rate cycle",
		.alias = "ratecycle",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(ratecycle),
		.help = "Window average for rate limits (msec)",
		.def = "1000",
		.parent = "rate",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RATE,
	},
	{
		.name = "rate_ignore_thinktime",
		.lname = "Rate ignore thinktime",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(rate_ign_think),
		.help = "Rated IO ignores thinktime settings",
		.parent = "rate",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_RATE,
	},
	{
		.name = "max_latency",
		.lname = "Max Latency (usec)",
		.type = ZUB_OPT_ULL,
		.off1 = td_var_offset(max_latency),
		.off2 = td_var_offset(max_latency[1]),
		.off3 = td_var_offset(max_latency[2]),
		.help = "Maximum tolerated IO latency (usec)",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_LATPROF,
		.is_time = 1,
	},
	{
		.name = "latency_target",
		.lname = "Latency Target (usec)",
		.type = ZUB_OPT_STR_VAL_TIME,
		.off1 = td_var_offset(latency_target),
		.help = "Ramp to max queue depth supporting this latency",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_LATPROF,
	},
	{
		.name = "latency_window",
		.lname = "Latency Window (usec)",
		.type = ZUB_OPT_STR_VAL_TIME,
		.off1 = td_var_offset(latency_window),
		.help = "Time to sustain latency_target",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_LATPROF,
	},
	{
		.name = "latency_percentile",
		.lname = "Latency Percentile",
		.type = ZUB_OPT_FLOAT_LIST,
		.off1 = td_var_offset(latency_percentile),
		.maxfp = 100,
		.minfp = 0,
		.maxlen = 1,
		.help = "Percentile of IOs must be below latency_target",
		.def = "100",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_LATPROF,
	},
	{
		.name = "latency_run",
		.lname = "Latency Run",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(latency_run),
		.help = "Keep adjusting queue depth to match latency_target",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_LATPROF,
	},
	{
		.name = "invalidate",
		.lname = "Invalidate cache",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(invalidate_cache),
		.help = "Invalidate buffer/page cache prior to running job",
		.def = "1",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "sync",
		.lname = "Synchronous I/O",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(sync_io),
		.help = "Use synchronous write IO",
		.def = "none",
		.posval = {
			{ .ival = "none", .oval = 0 },
			{ .ival = "0", .oval = 0 },
			{ .ival = "sync", .oval = O_SYNC },
			{ .ival = "1", .oval = O_SYNC },
			{ .ival = "dsync", .oval = O_DSYNC },
		},
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "write_hint",
		.lname = "Write hint",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(write_hint),
		.help = "Set expected write life time",
		.posval = {
			{ .ival = "none", .oval = 1 },
			{ .ival = "short", .oval = 2 },
			{ .ival = "medium", .oval = 3 },
			{ .ival = "long", .oval = 4 },
			{ .ival = "extreme", .oval = 5 },
		},
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "create_serialize",
		.lname = "Create serialize",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(create_serialize),
		.help = "Serialize creation of job files",
		.def = "1",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "create_fsync",
		.lname = "Create fsync",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(create_fsync),
		.help = "fsync file after creation",
		.def = "1",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "create_on_open",
		.lname = "Create on open",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(create_on_open),
		.help = "Create files when they are opened for IO",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "create_only",
		.lname = "Create Only",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(create_only),
		.help = "Only perform file creation phase",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "allow_file_create",
		.lname = "Allow file create",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(allow_create),
		.help = "Permit the program to create files, if they don't exist",
		.def = "1",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "allow_mounted_write",
		.lname = "Allow mounted write",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(allow_mounted_write),
		.help = "Allow writes to a mounted partition",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "pre_read",
		.lname = "Pre-read files",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(pre_read),
		.help = "Pre-read files before starting official testing",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "cpumask",
		.lname = "CPU mask",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(cpumask),
		.cb = str_cpumask_cb,
		.help = "CPU affinity mask",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CRED,
	},
	{
		.name = "cpus_allowed",
		.lname = "CPUs allowed",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(cpumask),
		.cb = str_cpus_allowed_cb,
		.help = "Set CPUs allowed",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CRED,
	},
	{
		.name = "cpus_allowed_policy",
		.lname = "CPUs allowed distribution policy",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(cpus_allowed_policy),
		.prio = 1,
		.help = "Distribution policy for cpus_allowed",
		.posval = {
			{ .ival = "shared", .oval = ZUB_CPUS_SHARED },
			{ .ival = "split", .oval = ZUB_CPUS_SPLIT },
		},
		.parent = "cpus_allowed",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CRED,
	},
	{
		.name = "numa_cpu_nodes",
		.lname = "NUMA CPU Nodes",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(numa_cpunodes),
		.cb = str_numa_cpunodes_cb,
		.help = "NUMA CPU nodes bind",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "numa_mem_policy",
		.lname = "NUMA Memory Policy",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(numa_memnodes),
		.cb = str_numa_mpol_cb,
		.help = "NUMA memory policy setup",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "end_fsync",
		.lname = "End fsync",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(end_fsync),
		.help = "Include fsync at the end of job",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "fsync_on_close",
		.lname = "Fsync on close",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(fsync_on_close),
		.help = "fsync files on close",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "end_syncfs",
		.lname = "End syncfs",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(end_syncfs),
		.help = "Include syncfs at the end of job",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "unlink",
		.lname = "Unlink file",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(unlink),
		.help = "Unlink created files after job has completed",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "unlink_each_loop",
		.lname = "Unlink file after each iteration",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(unlink_each_loop),
		.help = "Unlink created files after each iteration",
		.def = "0",
		.category = ZUB_OPT_C_FILE,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "exitall",
		.lname = "Exit-all on terminate",
		.type = ZUB_OPT_STR_SET,
		.cb = str_exitall_cb,
		.help = "Terminate all jobs when one exits",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_PROCESS,
	},
	{
		.name = "exit_what",
		.lname = "What jobs to quit on terminate",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(exit_what),
		.help = "Which jobs exitall stops: the group, the stonewalled set or all",
		.def = "group",
		.posval = {
			{ .ival = "group", .oval = TERMINATE_GROUP },
			{ .ival = "stonewall", .oval = TERMINATE_STONEWALL },
			{ .ival = "all", .oval = (unsigned long long) TERMINATE_ALL },
		},
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_PROCESS,
	},
	{
		.name = "exitall_on_error",
		.lname = "Exit-all on terminate in error",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(exitall_error),
		.help = "Terminate all jobs when one exits in error",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_PROCESS,
	},
	{
		.name = "stonewall",
		.lname = "Wait for previous",
		.alias = "wait_for_previous",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(stonewall),
		.help = "Insert a hard barrier between this job and previous",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_PROCESS,
	},
	{
		.name = "new_group",
		.lname = "New group",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(new_group),
		.help = "Mark the start of a new group (for reporting)",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_PROCESS,
	},
	{
		.name = "thread",
		.lname = "Thread",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(use_thread),
		.help = "Use threads instead of processes",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_PROCESS,
	},
	{
		.name = "per_job_logs",
		.lname = "Per Job Logs",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(per_job_logs),
		.help = "Include job number in generated log files or not",
		.def = "1",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "write_bw_log",
		.lname = "Write bandwidth log",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(bw_log_file),
		.cb = str_write_bw_log_cb,
		.help = "Write log of bandwidth during run",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "write_lat_log",
		.lname = "Write latency log",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(lat_log_file),
		.cb = str_write_lat_log_cb,
		.help = "Write log of latency during run",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "write_iops_log",
		.lname = "Write IOPS log",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(iops_log_file),
		.cb = str_write_iops_log_cb,
		.help = "Write log of IOPS during run",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_entries",
		.lname = "Log entries",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(log_entries),
		.maxval = 1048576,
		.minval = 1024,
		.help = "Initial number of entries in a job IO log",
		.def = "1024",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_avg_msec",
		.lname = "Log averaging (msec)",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(log_avg_msec),
		.help = "Average bw/iops/lat logs over this period of time",
		.def = "0",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_hist_msec",
		.lname = "Log histograms (msec)",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(log_hist_msec),
		.help = "Dump completion latency histograms at frequency of this time value",
		.def = "0",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_hist_coarseness",
		.lname = "Histogram logs coarseness",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(log_hist_coarseness),
		.maxval = 6,
		.help = "Integer in range [0,6]. Higher coarseness outputs fewer histogram bins per sample",
		.def = "0",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "write_hist_log",
		.lname = "Write latency histogram logs",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(hist_log_file),
		.cb = str_write_hist_log_cb,
		.help = "Write log of latency histograms during run",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_window_value",
		.lname = "Log type of window value",
		.alias = "log_max_value",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(log_max),
		.help = "Log average, maximum or both values of a window",
		.def = "avg",
		.posval = {
			{ .ival = "avg", .oval = IO_LOG_SAMPLE_AVG },
			{ .ival = "max", .oval = IO_LOG_SAMPLE_MAX },
			{ .ival = "both", .oval = IO_LOG_SAMPLE_BOTH },
			{ .ival = "0", .oval = IO_LOG_SAMPLE_AVG },
			{ .ival = "1", .oval = IO_LOG_SAMPLE_MAX },
		},
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_offset",
		.lname = "Log offset of IO",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(log_offset),
		.help = "Include offset of IO for each log entry",
		.def = "0",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_prio",
		.lname = "Log priority of IO",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(log_prio),
		.help = "Include priority value of IO for each log entry",
		.def = "0",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_issue_time",
		.lname = "Log IO issue time",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(log_issue_time),
		.help = "Include IO issue time for each log entry",
		.def = "0",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_compression",
		.lname = "Log compression",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(log_gz),
		.maxval = 536870912,
		.minval = 1024,
		.help = "Log in compressed chunks of this size",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_compression_cpus",
		.lname = "Log Compression CPUs",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(log_gz_cpumask),
		.cb = str_log_cpus_allowed_cb,
		.help = "Limit log compression to these CPUs",
		.parent = "log_compression",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_store_compressed",
		.lname = "Log store compression",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(log_gz_store),
		.help = "Store logs in a compressed format",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_alternate_epoch",
		.lname = "Log epoch alternate",
		.alias = "log_unix_epoch",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(log_alternate_epoch),
		.help = "Use alternate epoch time in log files. Uses the same epoch as that is used by clock_gettime with specified log_alternate_epoch_clock_id",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "log_alternate_epoch_clock_id",
		.lname = "Log alternate epoch clock_id",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(log_alternate_epoch_clock_id),
		.help = "If log_alternate_epoch is true, this option specifies the clock_id from clock_gettime whose epoch should be used",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "block_error_percentiles",
		.lname = "Block error percentiles",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(block_error_hist),
		.help = "Record trim block errors and make a histogram",
		.def = "0",
		.category = ZUB_OPT_C_LOG,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "bwavgtime",
		.lname = "Bandwidth average time",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(bw_avg_time),
		.help = "Time window over which to calculate bandwidth (msec)",
		.def = "500",
		.parent = "write_bw_log",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "iopsavgtime",
		.lname = "IOPS average time",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(iops_avg_time),
		.help = "Time window over which to calculate IOPS (msec)",
		.def = "500",
		.parent = "write_iops_log",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "group_reporting",
		.lname = "Group reporting",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(group_reporting),
		.help = "Do reporting on a per-group basis",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "stats",
		.lname = "Stats",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(stats),
		.help = "Enable collection of stats",
		.def = "1",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "zero_buffers",
		.lname = "Zero I/O buffers",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(zero_buffers),
		.help = "Init IO buffers to all zeroes",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BUF,
	},
	{
		.name = "refill_buffers",
		.lname = "Refill I/O buffers",
		.type = ZUB_OPT_STR_SET,
		.off1 = td_var_offset(refill_buffers),
		.help = "Refill IO buffers on every IO submit",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BUF,
	},
	{
		.name = "scramble_buffers",
		.lname = "Scramble I/O buffers",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(scramble_buffers),
		.help = "Slightly scramble buffers on every IO submit",
		.def = "1",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BUF,
	},
	{
		.name = "buffer_pattern",
		.lname = "Buffer pattern",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(buffer_pattern),
		.cb = str_buffer_pattern_cb,
		.help = "Fill pattern for IO buffers",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BUF,
	},
	{
		.name = "buffer_compress_percentage",
		.lname = "Buffer compression percentage",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(compress_percentage),
		.maxval = 100,
		.cb = str_buffer_compress_cb,
		.help = "How compressible the buffer is (approximately)",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BUF,
	},
	{
		.name = "buffer_compress_chunk",
		.lname = "Buffer compression chunk size",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(compress_chunk),
		.help = "Size of compressible region in buffer",
		.def = "512",
		.parent = "buffer_compress_percentage",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BUF,
	},
	{
		.name = "dedupe_percentage",
		.lname = "Dedupe percentage",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(dedupe_percentage),
		.maxval = 100,
		.cb = str_dedupe_cb,
		.help = "Percentage of buffers that are dedupable",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BUF,
	},
	{
		.name = "dedupe_global",
		.lname = "Global deduplication",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(dedupe_global),
		.help = "Share deduplication buffers across jobs",
		.def = "0",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BUF,
	},
	{
		.name = "dedupe_mode",
		.lname = "Dedupe mode",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(dedupe_mode),
		.help = "Mode for the deduplication buffer generation",
		.def = "repeat",
		.posval = {
			{ .ival = "repeat", .oval = DEDUPE_MODE_REPEAT },
			{ .ival = "working_set", .oval = DEDUPE_MODE_WORKING_SET },
		},
		.parent = "dedupe_percentage",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BUF,
	},
	{
		.name = "dedupe_working_set_percentage",
		.lname = "Dedupe working set percentage",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(dedupe_working_set_percentage),
		.maxval = 100,
		.help = "Dedupe working set size in percentages from file or device size used to generate dedupe patterns from",
		.def = "5",
		.parent = "dedupe_percentage",
		.category = ZUB_OPT_C_IO,
		.group = ZUB_OPT_G_IO_BUF,
	},
	{
		.name = "clat_percentiles",
		.lname = "Completion latency percentiles",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(clat_percentiles),
		.help = "Enable the reporting of completion latency percentiles",
		.def = "1",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "lat_percentiles",
		.lname = "IO latency percentiles",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(lat_percentiles),
		.help = "Enable the reporting of IO latency percentiles",
		.def = "0",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "slat_percentiles",
		.lname = "Submission latency percentiles",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(slat_percentiles),
		.help = "Enable the reporting of submission latency percentiles",
		.def = "0",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "percentile_list",
		.lname = "Percentile list",
		.type = ZUB_OPT_FLOAT_LIST,
		.off1 = td_var_offset(percentile_list),
		.off2 = td_var_offset(percentile_precision),
		.maxfp = 100,
		.minfp = 0,
		.maxlen = 20,
		.help = "Specify a custom list of percentiles to report for completion latency and block errors",
		.def = "1:5:10:20:30:40:50:60:70:80:90:95:99:99.5:99.9:99.95:99.99",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "significant_figures",
		.lname = "Significant figures",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(sig_figs),
		.maxval = 10,
		.minval = 1,
		.help = "Significant figures for output-format set to normal",
		.def = "4",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "disk_util",
		.lname = "Disk utilization",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(do_disk_util),
		.help = "Log disk utilization statistics",
		.def = "1",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "gtod_reduce",
		.lname = "Reduce gettimeofday() calls",
		.type = ZUB_OPT_BOOL,
		.cb = str_gtod_reduce_cb,
		.help = "Greatly reduce number of gettimeofday() calls",
		.def = "0",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "disable_lat",
		.lname = "Disable all latency stats",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(disable_lat),
		.help = "Disable latency numbers",
		.def = "0",
		.parent = "gtod_reduce",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "disable_clat",
		.lname = "Disable completion latency stats",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(disable_clat),
		.help = "Disable completion latency numbers",
		.def = "0",
		.parent = "gtod_reduce",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "disable_slat",
		.lname = "Disable submission latency stats",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(disable_slat),
		.help = "Disable submission latency numbers",
		.def = "0",
		.parent = "gtod_reduce",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "disable_bw_measurement",
		.lname = "Disable bandwidth stats",
		.alias = "disable_bw",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(disable_bw),
		.help = "Disable bandwidth logging",
		.def = "0",
		.parent = "gtod_reduce",
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "gtod_cpu",
		.lname = "Dedicated gettimeofday() CPU",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(gtod_cpu),
		.help = "Set up dedicated gettimeofday() thread on this CPU",
		.verify = gtod_cpu_verify,
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CLOCK,
	},
	{
		.name = "job_start_clock_id",
		.lname = "Job start clock_id",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(job_start_clock_id),
		.help = "The clock_id passed to the call to clock_gettime used to record job_start in the json output format",
		.verify = gtod_cpu_verify,
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CLOCK,
	},
	{
		.name = "unified_rw_reporting",
		.lname = "Unified RW Reporting",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(unified_rw_rep),
		.help = "Unify reporting across data direction",
		.def = "none",
		.posval = {
			{ .ival = "none", .oval = UNIFIED_SPLIT },
			{ .ival = "mixed", .oval = UNIFIED_MIXED },
			{ .ival = "both", .oval = UNIFIED_BOTH },
			{ .ival = "0", .oval = UNIFIED_SPLIT },
			{ .ival = "1", .oval = UNIFIED_MIXED },
			{ .ival = "2", .oval = UNIFIED_BOTH },
		},
		.category = ZUB_OPT_C_STAT,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "continue_on_error",
		.lname = "Continue on error",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(continue_on_error),
		.help = "Continue on non-fatal errors during IO",
		.def = "none",
		.posval = {
			{ .ival = "none", .oval = ERROR_TYPE_NONE },
			{ .ival = "read", .oval = ERROR_TYPE_READ },
			{ .ival = "write", .oval = ERROR_TYPE_WRITE },
			{ .ival = "io", .oval = ERROR_TYPE_READ | ERROR_TYPE_WRITE },
			{ .ival = "verify", .oval = ERROR_TYPE_VERIFY },
			{ .ival = "all", .oval = ERROR_TYPE_ANY },
			{ .ival = "0", .oval = ERROR_TYPE_NONE },
			{ .ival = "1", .oval = ERROR_TYPE_ANY },
		},
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_ERR,
	},
	{
		.name = "ignore_error",
		.lname = "Ignore Error",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(ignore_error_nr),
		.cb = str_ignore_error_cb,
		.help = "Set a specific list of errors to ignore",
		.parent = "rw",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_ERR,
	},
	{
		.name = "error_dump",
		.lname = "Error Dump",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(error_dump),
		.help = "Dump info on each error",
		.def = "0",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_ERR,
	},
	{
		.name = "profile",
		.lname = "Profile",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(profile),
		.help = "Select a specific builtin performance test",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "cgroup",
		.lname = "Cgroup",
		.type = ZUB_OPT_STR_STORE,
		.off1 = td_var_offset(cgroup),
		.help = "Add job to cgroup of this name",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CGROUP,
	},
	{
		.name = "cgroup_nodelete",
		.lname = "Cgroup no-delete",
		.type = ZUB_OPT_BOOL,
		.off1 = td_var_offset(cgroup_nodelete),
		.help = "Do not delete cgroups after job completion",
		.def = "0",
		.parent = "cgroup",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CGROUP,
	},
	{
		.name = "cgroup_weight",
		.lname = "Cgroup weight",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(cgroup_weight),
		.maxval = 1000,
		.minval = 100,
		.help = "Use given weight for cgroup",
		.parent = "cgroup",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CGROUP,
	},
	{
		.name = "uid",
		.lname = "User ID",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(uid),
		.help = "Run job with this user ID",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CRED,
	},
	{
		.name = "gid",
		.lname = "Group ID",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(gid),
		.help = "Run job with this group ID",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_CRED,
	},
	{
		.name = "kb_base",
		.lname = "Kilobyte base",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(kb_base),
		.prio = 1,
		.help = "Unit base for kilo, mega, giga, tera and peta (1024 or 1000)",
		.def = "1024",
		.posval = {
			{ .ival = "1024", .oval = 1024 },
			{ .ival = "1000", .oval = 1000 },
		},
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "unit_base",
		.lname = "Unit for quantities of data (Bits or Bytes)",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(unit_base),
		.prio = 1,
		.help = "Bit multiple of result summary data (8 for byte, 1 for bit)",
		.posval = {
			{ .ival = "0", .oval = 0 },
			{ .ival = "8", .oval = N2S_BYTEPERSEC },
			{ .ival = "1", .oval = N2S_BITPERSEC },
		},
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "hugepage-size",
		.lname = "Hugepage size",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(hugepage_size),
		.help = "When using hugepages, specify size of each page",
		.def = "2097152",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_INVALID,
	},
	{
		.name = "flow_id",
		.lname = "I/O flow ID",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(flow_id),
		.help = "The flow index ID to use",
		.def = "0",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_IO_FLOW,
	},
	{
		.name = "flow",
		.lname = "I/O flow weight",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(flow),
		.maxval = 1000,
		.help = "Weight for flow control of this job",
		.def = "0",
		.parent = "flow_id",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_IO_FLOW,
	},
	{
		.name = "flow_watermark",
		.type = ZUB_OPT_SOFT_DEPRECATED,
		.help = "High watermark for flow control",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_IO_FLOW,
	},
	{
		.name = "flow_sleep",
		.lname = "I/O flow sleep",
		.type = ZUB_OPT_INT,
		.off1 = td_var_offset(flow_sleep),
		.help = "How many microseconds to sleep after being held back by the flow control mechanism",
		.def = "0",
		.parent = "flow_id",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_IO_FLOW,
	},
	{
		.name = "steadystate",
		.lname = "Steady state threshold",
		.alias = "ss",
		.type = ZUB_OPT_STR,
		.off1 = td_var_offset(ss_state),
		.cb = str_steadystate_cb,
		.help = "Define the criterion and limit for assessing steady state performance",
		.def = "iops_slope:0.01%",
		.posval = {
			{ .ival = "iops", .oval = ZUB_SS_IOPS },
			{ .ival = "iops_slope", .oval = ZUB_SS_IOPS | ZUB_SS_SLOPE },
			{ .ival = "bw", .oval = ZUB_SS_BW },
			{ .ival = "bw_slope", .oval = ZUB_SS_BW | ZUB_SS_SLOPE },
			{ .ival = "lat", .oval = ZUB_SS_LAT },
			{ .ival = "lat_slope", .oval = ZUB_SS_LAT | ZUB_SS_SLOPE },
		},
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
	},
	{
		.name = "steadystate_duration",
		.lname = "Steady state duration",
		.alias = "ss_dur",
		.type = ZUB_OPT_STR_VAL_TIME,
		.off1 = td_var_offset(ss_dur),
		.help = "Stop workload upon attaining steady state for specified duration",
		.def = "0",
		.parent = "steadystate",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
		.is_seconds = 1,
	},
	{
		.name = "steadystate_ramp_time",
		.lname = "Steady state ramp time",
		.alias = "ss_ramp",
		.type = ZUB_OPT_STR_VAL_TIME,
		.off1 = td_var_offset(ss_ramp_time),
		.help = "Delay before initiation of data collection for steady state job termination testing",
		.def = "0",
		.parent = "steadystate",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
		.is_seconds = 1,
	},
	{
		.name = "steadystate_check_interval",
		.lname = "Steady state check interval",
		.alias = "ss_interval",
		.type = ZUB_OPT_STR_VAL_TIME,
		.off1 = td_var_offset(ss_check_interval),
		.help = "Time interval between steady state checks",
		.def = "1",
		.parent = "steadystate",
		.category = ZUB_OPT_C_GENERAL,
		.group = ZUB_OPT_G_RUNTIME,
		.is_seconds = 1,
	},
};

// An option's index selects word index / 64 and bit index % 64. Eight words of 64 bits cover the
// indices 0 to 511, so a larger table would let opt_set_bit write behind the array. Raising the
// limit further means widening set_options first.
static_assert(ZUB_MAX_OPTS <= 8 * 64, "every option needs a bit in set_options");

/*
 * Values the table stores from other components' names (thread_options.h
 * pins its own): the network form of the record carries them as numbers.
 */
static_assert(ZUB_TYPE_FILE == 1 && ZUB_TYPE_BLOCK == 2 && ZUB_TYPE_CHAR == 3);
// The entry for sync_file_range marks its values with orval, so several of them are ORed into one
// field. They have to remain separate bits: wait_before together with write is stored as 1 | 2 =
// 3.
static_assert(SYNC_FILE_RANGE_WAIT_BEFORE == 1 && SYNC_FILE_RANGE_WRITE == 2);
// Third bit of the same mask. With all three values given, the field holds 1 | 2 | 4 = 7.
static_assert(SYNC_FILE_RANGE_WAIT_AFTER == 4);
// O_SYNC includes the O_DSYNC bit: 1052672 is 1048576 + 4096. Code that wants to tell "sync" from
// "dsync" must compare the whole value, since testing the 4096 bit matches both. A platform that
// numbers these flags differently stops at this check instead of exchanging records with another
// meaning.
static_assert(O_SYNC == 1052672 && O_DSYNC == 4096);
// The named clock sources start at 1 and the clocksource entry has no default, so a 0 in the field
// is none of the three.
static_assert(CS_GTOD == 1 && CS_CGETTIME == 2 && CS_CPUCLOCK == 3);
// The table casts TERMINATE_ALL to unsigned long long, which turns -1 into 2^64 - 1. Its low 32
// bits are all ones, which an int reads as -1 again, so the value survives a 32-bit store.
static_assert(TERMINATE_GROUP == 1 && TERMINATE_STONEWALL == 2 && TERMINATE_ALL == -1);
// The option log_window_value takes the texts "0" and "1" beside "avg" and "max". With these
// numbers the digit typed and the number stored are the same.
static_assert(IO_LOG_SAMPLE_AVG == 0 && IO_LOG_SAMPLE_MAX == 1 && IO_LOG_SAMPLE_BOTH == 2);
// The value for "repeat" is both the table's default and what a zeroed field holds, so the two
// agree as long as it stays 0.
static_assert(DEDUPE_MODE_REPEAT == 0 && DEDUPE_MODE_WORKING_SET == 1);
// The option unified_rw_reporting also takes "0", "1" and "2", which the table maps through these
// names. A renumbering would separate the digit a user types from the number in the record.
static_assert(UNIFIED_SPLIT == 0 && UNIFIED_MIXED == 1 && UNIFIED_BOTH == 2);
// Here text and stored number differ: unit_base "8" is stored as 4 and "1" as 5, while "0" stores
// 0 and so selects neither unit. Code that reads the field must compare with the names, not with 8
// or 1.
static_assert(N2S_BYTEPERSEC == 4 && N2S_BITPERSEC == 5);
// The table combines these bits: "iops_slope" is 1 | 4 = 5, "bw_slope" is 2 | 4 = 6 and
// "lat_slope" is 256 | 4 = 260. The bits from 8 to 128 lie between them and are not among the
// values a text can select in the table.
static_assert(ZUB_SS_IOPS == 1 && ZUB_SS_BW == 2 && ZUB_SS_SLOPE == 4 && ZUB_SS_LAT == 256);

/*
 * Two fields are narrower than their option's 32-bit store: offset_align
 * (a 64-bit field, written in its low half) and read_iolog_chunked (a bool
 * followed by padding that takes the rest of the store).
 */
static_assert(std::endian::native == std::endian::little, "32-bit stores into wider fields");
// The check measures from the bool to write_iolog_file, taking that as the next field, and wants
// at least four bytes between them. A field inserted between the two would receive the upper bytes
// of the store while this check still passes, so the check has to be moved to any new neighbour.
static_assert(offsetof(struct thread_options, write_iolog_file) -
			      offsetof(struct thread_options, read_iolog_chunked) >= sizeof(uint32_t),
	      "a BOOL store into read_iolog_chunked stays inside the record's padding");

// Position of an entry in zub_options, found by pointer subtraction: "description" is 0, "name" is
// 1. The pointer must come from zub_options itself. For an entry of an engine's table the
// difference has no meaning, which is why engine options get no bit.
static unsigned int option_index(const struct zub_option *o)
{
	return (unsigned int) (o - zub_options);
}

// Marks an option as given. The caller does this after the value has been stored, so a text that
// failed leaves the bit as it was.
static void opt_set_bit(struct thread_options *o, unsigned int index)
{
	// Index 70, for example, goes to word 1, bit 6. The constant has to be 64 bits wide, because a
	// plain int could not be shifted by up to 63.
	o->set_options[index / 64] |= 1ULL << (index % 64);
}

// Reads the bit that opt_set_bit writes, with the same split into word and bit. Both must change
// together.
static bool opt_bit_is_set(const struct thread_options *o, unsigned int index)
{
	// The masked word can have its only bit anywhere up to bit 63. The conversion to bool turns
	// any nonzero word into true, whereas an int result would lose the high bits.
	return o->set_options[index / 64] & (1ULL << (index % 64));
}

// Tells whether the option that fills the field at this offset was given, as opposed to the field
// holding a default. Only off1 is compared, so callers pass the offset of an option's first field:
// that of bs finds its entry, that of bs[1] does not. Offset 0 is the place of the magic and also
// the off1 of entries without a field, such as exitall, so it is of no use as a question.
bool __zub_option_is_set(const struct thread_options *o, unsigned int off)
{
	// The walk ends at the first entry without a name. Entries appended by add_option are
	// therefore visited too, and the unused rest of the array is not.
	for (const struct zub_option *opt = zub_options; opt->name; opt++) {
		/* a profile option's offset points into the profile's record */
		if (opt->prof_opts)
			continue;
		// A matching offset with a clear bit does not end the search, because entries can share a
		// field: direct and buffered both write odirect, cpumask and cpus_allowed both write
		// cpumask. Whichever of the two was given has to be found.
		if (opt->off1 == off && opt_bit_is_set(o, option_index(opt)))
			return true;
	}
	// Reached when no entry has this offset, and also when the matching entries were never given.
	// The caller can't tell these cases apart.
	return false;
}

/* ---- keywords ---- */

struct zub_keyword zub_keywords[] = {
	{ .word = "$pagesize", .desc = "Page size in the system", .replace = nullptr },
	{ .word = "$mb_memory", .desc = "Megabytes of memory online", .replace = nullptr },
	{ .word = "$ncpus", .desc = "Number of CPUs online in the system", .replace = nullptr },
	{ .word = nullptr, .desc = nullptr, .replace = nullptr },
};

// Formats one number into a malloc'd string for the keyword table, which owns it until
// zub_keywords_exit. The format must have exactly one conversion for an unsigned long long. Null
// comes back when memory runs out, and subst_keywords then leaves that keyword in the text.
static char *dup_printf(const char *fmt, unsigned long long v)
{
	// The largest 64-bit number has 20 digits, so 32 bytes hold it with its terminator and leave
	// room for a little more text in the format.
	char buf[32];

	// The size passed here bounds the write, so a longer format would be cut short rather than run
	// over the buffer.
	snprintf(buf, sizeof(buf), fmt, v);
	// The buffer ends with this call, so the table needs a heap copy. It has to come from malloc
	// because zub_keywords_exit releases it with free.
	return strdup(buf);
}

// Works out the values of the keywords once, so that later texts are replaced by plain string
// copies. It may be called again, for instance to pick up changed system values, and it has to
// come before the first zub_options_parse that should see keywords replaced.
void zub_keywords_init(void)
{
	// sysconf answers -1 for a value it cannot give. The three results are therefore kept signed
	// and checked below before they are used as unsigned numbers.
	long page_size = sysconf(_SC_PAGESIZE);
	// A count of pages, not bytes. It only becomes an amount of memory together with the page
	// size.
	long phys_pages = sysconf(_SC_PHYS_PAGES);
	// Replaces "$ncpus", usually to scale numjobs, so the value must not end up as 0 or -1. The
	// check below sees to that.
	long ncpus = sysconf(_SC_NPROCESSORS_CONF);
	// Stays 0 when either the page size or the page count is unavailable, and "$mb_memory" is then
	// replaced by "0".
	unsigned long long mb = 0;

	// Releases the strings of an earlier call, which would leak otherwise. On the first call the
	// pointers are still null and nothing happens.
	zub_keywords_exit();
	// Both factors are made unsigned 64-bit before the multiplication, as the byte count does not
	// fit 32 bits on common machines. For example, 4194304 pages of 4096 bytes are 2^34 bytes, and
	// the shift by 20 gives 16384 megabytes.
	if (page_size > 0 && phys_pages > 0)
		mb = ((unsigned long long) phys_pages * (unsigned long long) page_size) >> 20;
	// Covers the -1 of a failed sysconf as well as 0, so that expressions like "$ncpus*2" keep a
	// usable value.
	if (ncpus < 1)
		ncpus = 1;

	// The indices follow the order of the entries in zub_keywords: page size, memory, CPUs. Moving
	// or inserting an entry there means changing these three lines as well.
	zub_keywords[0].replace = dup_printf("%llu", page_size > 0 ? page_size : 0);
	// The number has no unit suffix, so a text that wants a size must add it: "size=$mb_memory"
	// followed by "m" becomes "size=16384m" on a machine with 16 GiB.
	zub_keywords[1].replace = dup_printf("%llu", mb);
	// The value was raised to at least 1 above, so converting it to unsigned long long can't
	// produce a huge number from a -1.
	zub_keywords[2].replace = dup_printf("%llu", ncpus);

	// zub_options_dup_and_init installs the same function. The two may run in either order, and
	// texts can be parsed after this call alone without losing the kilobyte base.
	parse_hooks.kb_base = zub_get_kb_base;
}

// Undoes zub_keywords_init. Every replacement is freed and set to null, so the function can be
// called before any init, or twice in a row. Texts parsed afterwards keep their keywords
// unreplaced.
void zub_keywords_exit(void)
{
	// The loop ends at the entry whose word is null, so that entry must stay last in the array.
	for (struct zub_keyword *kw = zub_keywords; kw->word; kw++) {
		// The word and the description are literals, and only the replacement is heap memory. free
		// accepts the null of a keyword that has no value.
		free(kw->replace);
		// Without this the next zub_keywords_init would free the same string again, and
		// subst_keywords would read released memory.
		kw->replace = nullptr;
	}
}

/*
 * All keywords are replaced in one scan, so a replacement is never looked
 * at again. Returns the new text (malloc) and whether anything was replaced.
 */
static char *subst_keywords(const char *text, bool *replaced)
{
	// Builds the new text piece by piece while walking the old one, which is left unchanged. On a
	// machine with 8 CPUs "numjobs=$ncpus*2" comes out as "numjobs=8*2" with the flag set. The sum
	// itself is left to keyword_arith.
	std::string out;

	*replaced = false;
	// The header has no step of its own, because the body moves the pointer by a whole word after
	// a hit and by one character otherwise.
	for (const char *p = text; *p;) {
		// Stays null when the "$" starts no known keyword. The character is then copied like any
		// other, so unknown names reach the option parser as they were written.
		const struct zub_keyword *hit = nullptr;

		// All keywords start with "$", so other characters skip the search. A keyword added
		// without it would never be found.
		if (*p == '$') {
			// The first matching entry wins. A keyword that is the beginning of another one would
			// have to stand after the longer one, or the longer one could not be reached.
			for (const struct zub_keyword *kw = zub_keywords; kw->word; kw++) {
				// Only the beginning is compared and no word end is required, so with 8 CPUs
				// "$ncpus0" turns into "80". A keyword without a value is passed over, which
				// protects the append below from a null pointer.
				if (kw->replace && !strncmp(p, kw->word, strlen(kw->word))) {
					// Remembered rather than applied here, so that the replacement and the step
					// over the word stay together after the loop.
					hit = kw;
					// Leaves the inner loop at the first match, which is what makes the table
					// order decide between overlapping words.
					break;
				}
			}
		}
		// A hit is only recorded for entries with a replacement, so the pointer can be appended
		// without another check.
		if (hit) {
			// The value goes straight to the output and the scan goes on behind the keyword in the
			// input, so a "$" in a replacement could not start another round.
			out += hit->replace;
			// Steps over the whole keyword, since its characters are not to appear in the result.
			p += strlen(hit->word);
			*replaced = true;
		} else {
			// Copies one character and moves on. This also takes the "$" of an unknown word, so
			// the loop advances in each round.
			out += *p++;
		}
	}
	// Handed over as malloc memory because the text is later freed with free, also when
	// keyword_arith has exchanged it. Null means that memory ran out, and zub_options_parse then
	// counts the text as a failure.
	return strdup(out.c_str());
}

// Replaces each "${NAME}" by the value of that environment variable. With HOME set to /home/u,
// "directory=${HOME}/t" gives "directory=/home/u/t". A variable that is not set leaves nothing
// behind, and values put in are not searched for further variables. The caller frees the result.
// Null means a null input, a text that is too long, or no memory.
char *zub_option_dup_subs(const char *opt)
{
	/* the result is held to the same bound as the input */
	const size_t cap = OPT_LEN_MAX - 1;
	// Never grows beyond cap characters, so that the result with its terminator fits a buffer of
	// OPT_LEN_MAX bytes.
	std::string out;

	// A null text gives null without a message. zub_options_parse treats it like any other text
	// that could not be prepared.
	if (!opt)
		return nullptr;
	// The longest accepted text has OPT_LEN_MAX - 1 characters, which leaves one byte of the bound
	// for the terminator.
	if (strlen(opt) >= OPT_LEN_MAX) {
		// The message names the limit because the text itself may be far too long to print
		// usefully.
		log_err("OPT_LEN_MAX (%d) is too small\n", OPT_LEN_MAX);
		// The whole text is refused rather than shortened, since a shortened file name or number
		// would be accepted with another meaning.
		return nullptr;
	}

	// Ends at the terminator or when the output is full. If inserted values made the text longer
	// than the bound, the part of the input that no longer fits is left out without a message.
	for (const char *p = opt; *p && out.size() < cap;) {
		// Gets its value inside the condition below and is read only when that whole condition
		// held.
		const char *end;

		// The tests run from left to right: the second character is looked at only after a "$", so
		// nothing behind the terminator is read. If the closing brace is missing, the "${" is
		// ordinary text and is copied as it is.
		if (p[0] == '$' && p[1] == '{' && (end = strchr(p + 2, '}'))) {
			// The name is the part between the braces. In "${HOME}" it starts two characters in
			// and ends before the brace, which gives the four characters of HOME. A copy is needed
			// because getenv wants a terminated string.
			std::string var(p + 2, end - (p + 2));
			// The result belongs to the environment and must be neither changed nor freed. It is
			// used at once, before anything else could alter the variable.
			const char *val = getenv(var.c_str());

			// A value is taken whole or not at all. The loop condition guarantees that the output
			// is shorter than cap here, so the subtraction can't wrap below zero. With 10
			// characters of room, an 11-character value is dropped.
			if (val && strlen(val) <= cap - out.size())
				out += val;
			// Moves behind the closing brace in any case, so an unset variable or a value that did
			// not fit disappears from the text instead of staying as "${NAME}".
			p = end + 1;
			// Returns to the loop condition, which has to check the length again because the value
			// may have filled the output exactly.
			continue;
		}
		// Adds a single character. The loop condition has just made sure that there is room for
		// it.
		out += *p++;
	}
	// Also used for an input without variables, so that the caller always owns a separate string
	// and may free it.
	return strdup(out.c_str());
}

/* ---- applying option texts ---- */

static bool is_numeric_kind(enum zub_opt_type t)
{
	// Picks the kinds whose value is one number, as only those can take the result of a
	// calculation. Adding a kind here makes "+", "-", "*" and "/" operators in its texts once a
	// keyword has been replaced in them.
	switch (t) {
	// Sizes and plain large numbers, for instance zonesize.
	case ZUB_OPT_STR_VAL:
	// Times count as numbers too, so a runtime can be calculated from a keyword.
	case ZUB_OPT_STR_VAL_TIME:
	// Sizes that may also be given as a percentage or a zone count. The calculated value is a bare
	// number, so an expression selects neither of those forms.
	case ZUB_OPT_STR_VAL_ZONE:
	// An INT option may have values for several directions, as percentage_random does. A
	// calculation yields a single number, so it suits texts with one value.
	case ZUB_OPT_INT:
	// The same as INT with a 64-bit field, used for example for bs and rate.
	case ZUB_OPT_ULL:
	// On/off options are stored through an int, so they go through the same calculation as the
	// other numbers.
	case ZUB_OPT_BOOL:
	// Options that need no value are listed as well. A text without "=" is left alone by
	// keyword_arith, so "thread" by itself is not affected.
	case ZUB_OPT_STR_SET:
		// Permits the calculation only. Whether the text contains an expression at all is decided
		// in keyword_arith.
		return true;
	// Strings, keyword values, ranges and lists of fractions land here. "bsrange=4k-16k" therefore
	// keeps its "-", and a file name keeps its "/".
	default:
		// A new option kind gets this answer until it is listed above, so its texts pass through
		// unchanged.
		return false;
	}
}

/*
 * The option a text names in `options`, or null; quiet, because the store
 * that follows reports unsupported options itself.
 */
static const struct zub_option *text_option(const char *text, const struct zub_option *options)
{
	// The first "=" separates name and value, and any later one is part of the value. Without an
	// "=" the whole text is the name, as with "thread".
	const char *eq = strchr(text, '=');
	// A separate, writable copy of the name. The text itself has to stay whole, because
	// parse_option gets it afterwards.
	std::vector<char> name(text, eq ? eq : text + strlen(text));

	// The copied range has no terminator, and both strip_blank_end and strcmp need one.
	name.push_back('\0');
	// Takes care of texts such as "numjobs =4", where the name would otherwise end in a blank and
	// match no entry.
	strip_blank_end(name.data());
	// Works for the job table and for an engine's table, since both end with an entry that has no
	// name. The first match is the answer.
	for (const struct zub_option *o = options; o->name; o++) {
		// Such an entry is treated as if it were absent here, so no calculation takes place and
		// the message comes from one place only.
		if (o->type == ZUB_OPT_UNSUPPORTED)
			continue;
		// Name and alias are equal in rank: "bs" and "blocksize" lead to the same entry. The alias
		// has to be checked for null first because many entries have none.
		if (!strcmp(o->name, name.data()) || (o->alias && !strcmp(o->alias, name.data())))
			return o;
	}
	// Means that no calculation is done for this table. It does not yet make the text an error, as
	// parse_option decides on its own whether it knows the option.
	return nullptr;
}

/*
 * Keyword arithmetic ("numjobs=$ncpus*2"): only for numeric options, so
 * that a file name or a range keeps its "-" and "/". Returns false when the
 * expression does not evaluate; the text is then dropped.
 */
static bool keyword_arith(char **text, const struct zub_option *o)
{
	// On success the text is either untouched or replaced by a new malloc'd one, with the old one
	// freed. On failure the old text is still there and still belongs to the caller.
	char *t = *text;
	// Points into the old text, so that text must not be freed before the last use of this
	// pointer.
	const char *eq = strchr(t, '=');
	// Only this integer result goes into the text.
	long long ival;
	// The evaluator also delivers a floating-point result. It has to be given a place but is not
	// used, because the fields of these options hold whole numbers.
	double dval;

	// A true result means "go on with the text as it is", not that something was calculated. An
	// unknown option and a non-numeric one both take this way out.
	if (!o || !is_numeric_kind(o->type))
		return true;
	// Nothing to do without an operator or a value, and a text with a single quote is left as
	// written. The search for operators covers the name too, so the "-" in
	// "hugepage-size=$pagesize" is enough to send that value through the evaluator.
	if (!strpbrk(t, "+-*/") || strchr(t, '\'') || !eq)
		return true;
	// Longer texts are passed on unevaluated instead of being refused. Up to 127 characters for
	// the whole text and up to 100 for the expression are evaluated.
	if (strlen(t) > 127 || strlen(eq + 1) > 100)
		return true;
	// A nonzero answer means that the expression is malformed. The text must not be stored then,
	// since the number at its start could be taken as the value.
	if (evaluate_arithmetic_expression(eq + 1, &ival, &dval, 1.0, 0))
		return false;

	// Copies the name including the "=". For "numjobs=8*2" that is eight characters, "numjobs=",
	// to which the next line adds "16".
	std::string res(t, eq + 1 - t);
	// Written in plain decimal without a suffix, so the option parser reads back the number that
	// was calculated.
	res += std::to_string(ival);
	// The copy is made before the old text is released, so that running out of memory leaves the
	// caller with a valid pointer.
	char *n = strdup(res.c_str());
	// Reported like a failed expression. The text pointer has not been changed yet, and the final
	// clean-up in zub_options_parse frees it.
	if (!n)
		return false;
	// The old text was allocated by subst_keywords with strdup, which is why plain free fits. From
	// here on the pointer to the "=" is no longer valid.
	free(t);
	*text = n;
	// The caller's pointer now names the new text. Anyone who kept the old pointer value, for
	// example as a map key, would have to be updated, so the job pass is complete before such keys
	// are made.
	return true;
}

// One option text on its way through zub_options_parse. The working text is owned by the entry and
// may be exchanged during the calculation, while the original is borrowed from the caller's array
// and must outlive the parse.
struct opt_text {
	char *work;		/* substituted text, null once dropped */
	const char *orig;	/* the text as given, for messages */
	bool keyword;		/* a keyword was replaced */
};

/*
 * Applies one text to `options`. Returns 0, 1 for a failure, or -1 when the
 * table has no such option (the text stays for the next table).
 */
static int apply_text(struct opt_text *t, const struct zub_option *options, void *data,
		      struct flist_head *dump_list, const struct zub_option **found)
{
	// Three outcomes have to be kept apart, because only an option unknown to this table may be
	// tried against the next one. A known option with a bad value is final.
	int ret;

	*found = nullptr;
	// Calculation is tied to a replaced keyword. A text like "numjobs=4*2" without a keyword goes
	// to the parser exactly as it was written.
	if (t->keyword) {
		// Looked up separately from parse_option because the calculation has to happen before the
		// value is parsed, and it depends on the option's kind.
		const struct zub_option *o = text_option(t->work, options);

		// If this table does not know the option, the text keeps its expression. It is then
		// calculated when the engine's table turns out to know it.
		if (o && !keyword_arith(&t->work, o)) {
			// Shows the text as the user wrote it, since the one with replaced keywords may be
			// hard to recognise.
			log_err("zub: failed parsing %s\n", t->orig);
			*found = o;
			// The found option is set just before this, so that callers see a known option that
			// failed and don't offer the text to the engine.
			return 1;
		}
	}
	// Stores the value in the record, and reports the matching entry through the found pointer.
	// Both forms of the text go along, the substituted one for the value and the original one for
	// messages.
	ret = parse_option(t->work, t->orig, options, found, data, dump_list);
	if (!*found)
		return -1;
	// Reduces any error code to 1. Callers collect results with "|=", and a negative code would
	// look like the answer for an unknown option.
	return ret ? 1 : 0;
}

// Looks for the job option whose name is nearest to a mistyped one and prints it as a hint. Only
// names from the job table are compared, neither aliases nor the engine's options, so a slip in an
// engine option may bring up a job option or nothing.
static void show_closest_option(const char *text)
{
	// The value must not take part in the comparison, as it would make each distance larger by
	// about its length.
	const char *eq = strchr(text, '=');
	// Takes the whole text when there is no "=". Blanks in front of the "=" remain and count as
	// differences.
	std::string name(text, eq ? eq - text : strlen(text));
	// Remains null only if the table has no entries, which the check before the message allows
	// for.
	const struct zub_option *best = nullptr;
	// Stands for "nothing measured yet", so that the first entry is accepted whatever its distance
	// is.
	int best_distance = -1;

	// Every entry is measured, since a nearer name may come at any place in the table.
	for (const struct zub_option *o = zub_options; o->name; o++) {
		// The number of differences between the two names, where 0 would be an exact match.
		int d = string_distance(name.c_str(), o->name);

		// Strictly smaller, so of several names at the same distance the one that stands first in
		// the table is suggested.
		if (best_distance < 0 || d < best_distance) {
			// Kept together with the entry, as the final check needs the distance of the chosen
			// name and not of the last one measured.
			best_distance = d;
			best = o;
		}
	}
	// A poor match is worse than none, so the distance has to be acceptable for a name of this
	// length. An option that this build does not support is not suggested either, because using it
	// would only lead to the next error.
	if (best && string_distance_ok(name.c_str(), best_distance) &&
	    best->type != ZUB_OPT_UNSUPPORTED)
		log_err("Did you mean %s?\n", best->name);
}

// Applies a job's option texts to its record and returns 0, or 1 if at least one text failed. It
// goes on after a failure, so that one run reports all bad texts. Texts unknown to the job table
// wait until the others are stored, because the engine that may know them is itself chosen by an
// option. The caller's array is reordered, but its strings are not freed.
int zub_options_parse(struct thread_data *td, char **opts, int num_opts)
{
	// Filled completely before the second pass starts. Pointers into it are taken later, and
	// growing the vector after that would leave them dangling.
	std::vector<struct opt_text> texts;
	// The texts the job table did not know, as pointers into the vector above. They stay valid
	// until the function ends.
	std::vector<struct opt_text *> left;
	// Collects failures by OR and never goes back to 0, so a later success can't hide an earlier
	// error.
	int ret = 0;

	// The order of the texts matters: a size is converted with the kb_base that is in the record
	// at that moment, so that option has to be stored before the sizes. The caller's order can't
	// be relied on for this.
	sort_options(opts, zub_options, num_opts);

	// All texts are prepared before the first is applied, so storing one option has no influence
	// on how another text was substituted.
	for (int i = 0; i < num_opts; i++) {
		// A missing text becomes an empty original, so that messages can print it without checking
		// for null.
		struct opt_text t = { nullptr, opts[i] ? opts[i] : "", false };
		// Environment variables come first and keywords second. The value of a variable may
		// therefore contain "$ncpus" and still have it replaced, while a keyword can't bring in a
		// variable.
		char *subs = zub_option_dup_subs(opts[i]);

		// On failure the working text stays null, and the next loop counts it as an error.
		if (subs) {
			// May also give null when memory is short, which leads to the same treatment as a
			// failed first step.
			t.work = subst_keywords(subs, &t.keyword);
			// The intermediate text is not needed any more, because the keyword step has produced
			// a copy of its own.
			free(subs);
		}
		// Stored even when the text was dropped, so that the failure is counted below. The copy in
		// the vector takes over the ownership of the working text.
		texts.push_back(t);
	}

	// First pass, against the job table. The reference is essential here: keyword_arith may
	// exchange the working text, and the clean-up at the end must see the new pointer.
	for (auto &t : texts) {
		// Needs no initial value, because apply_text sets it to null before doing anything else.
		const struct zub_option *o;
		int r;

		// The text could not be prepared. The step that failed has already printed its message
		// where it has one, so only the result is recorded here.
		if (!t.work) {
			ret |= 1;
			continue;
		}
		// The texts are also noted in the job's list of given options, which zub_dump_options_free
		// releases later.
		r = apply_text(&t, zub_options, &td->o, &td->opt_list, &o);
		// Only the answer for "no such option" is negative, which makes this test separate unknown
		// options from failed ones.
		if (r < 0) {
			// Not an error yet. The option may belong to the engine, which is not necessarily
			// loaded at this point.
			left.push_back(&t);
			// Skips the lines below, because there is no entry whose bit could be set and the
			// negative result must not reach the total.
			continue;
		}
		// The bit is set for accepted texts only, so __zub_option_is_set does not report an option
		// whose value was refused.
		if (!r)
			opt_set_bit(&td->o, option_index(o));
		ret |= r;
	}

	// With no text left over the engine is not loaded here at all.
	if (!left.empty()) {
		const struct zub_option *eopts;

		// Comes after the first pass so that the ioengine option has reached the record. A failure
		// is counted, but the remaining texts are still looked at so that each gets its message.
		ret |= ioengine_load(td) ? 1 : 0;
		// An engine table is of use only if there is also a record to store into. If either is
		// missing, the texts below are reported as unknown.
		eopts = td->eo && td->io_ops ? td->io_ops->options : nullptr;

		if (eopts) {
			// sort_options works on an array of char pointers, so the texts are taken out of their
			// entries, sorted by the engine's table and matched up again.
			std::vector<char *> sorted;
			// The keys are compared as addresses, not as text. Two identical texts given twice
			// therefore remain two entries.
			std::map<char *, struct opt_text *> by_text;

			// Both containers are filled in the same round, so each pointer in the sorted array
			// has its entry in the map.
			for (auto *t : left) {
				// The pointer is only lent to the array. Its owner remains the entry, which frees
				// it at the end.
				sorted.push_back(t->work);
				by_text[t->work] = t;
			}
			// May change the order of the pointers, but the look-up that follows depends on the
			// pointers themselves staying the same.
			sort_options(sorted.data(), eopts, (int) sorted.size());
			// Puts the entries into the order of the sorted texts. The number of entries does not
			// change, so each position in the list is overwritten exactly once.
			for (size_t i = 0; i < sorted.size(); i++)
				left[i] = by_text[sorted[i]];
		}

		// Second pass, against the engine's table. Each text that is left is settled here, either
		// stored or reported.
		for (auto *t : left) {
			// The entry found is not used further. Bits in set_options exist for the job table
			// only, so an engine option leaves no mark there.
			const struct zub_option *o = nullptr;
			// Starts as "unknown", which is the right answer when the engine has no options to
			// compare with.
			int r = -1;

			if (eopts)
				r = apply_text(t, eopts, td->eo, &td->opt_list, &o);
			// Neither table knows the option, so now it is an error.
			if (r < 0) {
				// Prints the substituted text, which shows what was really looked up. A keyword
				// calculation is not done for an option nobody knows, so an expression appears
				// unevaluated.
				log_err("Bad option <%s>\n", t->work);
				// An empty text has no name to compare, and the shortest option names would come
				// out as the nearest.
				if (t->work[0])
					show_closest_option(t->work);
				// The -1 must not go into the total: ORed in, it would set every bit and change
				// the function's result from 1 to -1.
				r = 1;
			}
			ret |= r;
		}
	}

	// One place frees the working texts of both passes. Entries in the second list point into this
	// vector and share its texts, so freeing through them as well would release each text twice.
	for (auto &t : texts)
		free(t.work);
	// Either 0 or 1. Options that were accepted before or after a failure remain stored, so the
	// caller has to discard the job rather than assume an unchanged record.
	return ret;
}

// Counterpart of zub_options_parse for a single option from the command line, with name and value
// already separated. It replaces neither variables nor keywords itself. Returns 0, or 1 when the
// value was refused.
int zub_cmd_option_parse(struct thread_data *td, const char *opt, char *val)
{
	const struct zub_option *o;

	// Stores the value first. If that fails the function ends here, so the option is not marked as
	// given.
	if (parse_cmd_option(opt, val, zub_options, &td->o, &td->opt_list))
		return 1;
	// The call above reports only success or failure, not which entry it used, so the entry is
	// looked up again by name.
	o = find_option(zub_options, opt);
	// Without an entry there is no index to mark. The value has been stored by then, so this is
	// not treated as an error.
	if (o)
		opt_set_bit(&td->o, option_index(o));
	return 0;
}

// The same for an option of the engine, stored in the engine's own record. No bit is set, because
// set_options counts entries of the job table.
int zub_cmd_ioengine_option_parse(struct thread_data *td, const char *opt, char *val)
{
	// The engine must have been loaded, and it must have both a table and a record. The record is
	// checked because the value would be written through it.
	if (!td->eo || !td->io_ops || !td->io_ops->options) {
		// The same words as for an unknown option in a job text, since to the user it is the same
		// mistake.
		log_err("Bad option <%s>\n", opt);
		return 1;
	}
	// The result is passed on as it comes, so callers should test for nonzero rather than for 1.
	return parse_cmd_option(opt, val, td->io_ops->options, td->eo, &td->opt_list);
}

// Brings a fresh record to its starting state. No bit is set in set_options here, which is what
// lets __zub_option_is_set tell a given value from a default.
void zub_fill_default_options(struct thread_data *td)
{
	// Has to come before the defaults: while they are parsed, zub_get_kb_base looks for this
	// number to recognise a job record. It also lets that function read kb_base as soon as it is
	// stored.
	td->o.magic = ZUB_OPTIONS_MAGIC;
	fill_default_options(&td->o, zub_options);
}

// Answers from the job table only. Engine options are not part of it, apart from entries a profile
// has added to the table itself.
int zub_show_option_help(const char *opt)
{
	return show_cmd_help(zub_options, opt);
}

/* ---- owned option data ---- */

/*
 * Pointer fields that callbacks fill (not STR_STORE strings, which the
 * option engine handles): each record owns its own copy.
 */
static const unsigned int owned_string_offs[] = {
	td_var_offset(ioengine_so_path), td_var_offset(mmapfile),
	td_var_offset(numa_cpunodes),	 td_var_offset(numa_memnodes),
	td_var_offset(bw_log_file),	 td_var_offset(lat_log_file),
	td_var_offset(iops_log_file),	 td_var_offset(hist_log_file),
};

// Address of a string pointer inside the record, given by its offset. The offset must belong to a
// char * field, as the bytes there are taken for a pointer and are freed or replaced by the
// callers.
static char **str_field(struct thread_options *o, unsigned int off)
{
	return (char **) ((char *) o + off);
}

// Copies a block to new malloc memory. The result is null for a missing source, a length of 0 or
// lack of memory, and callers set the matching count to 0 in all three cases.
static void *dup_mem(const void *p, size_t len)
{
	void *n;

	// A length of 0 is caught here because malloc(0) may return a pointer that is not null, which
	// would look like data with no elements.
	if (!p || !len)
		return nullptr;
	n = malloc(len);
	if (n)
		memcpy(n, p, len);
	return n;
}

// Gives a record that was copied byte by byte its own data. On entry its pointers still name the
// blocks of the record it was copied from, so they are overwritten and not freed. Running it on a
// record that already owns its data would lose those blocks.
static void extra_mem_dupe(struct thread_options *o)
{
	// Goes through the list of offsets, so a new string field filled by a callback only has to be
	// added there to be both copied and freed.
	for (unsigned int off : owned_string_offs) {
		// A pointer to the field, so that the copy can be written back into the record. Fields
		// that are null stay null, as strdup must not be given a null pointer.
		char **cp = str_field(o, off);

		if (*cp)
			*cp = strdup(*cp);
	}

	// Copied by its byte count and not as a string, so a zero byte inside the pattern does not cut
	// it short.
	o->verify_pattern = (char *) dup_mem(o->verify_pattern, o->verify_pattern_bytes);
	// Keeps pointer and count in step. If the copy failed, a count left over would make a reader
	// walk through a null pointer.
	if (!o->verify_pattern)
		o->verify_pattern_bytes = 0;
	// Same rule as for the verify pattern: the count gives the length, and both are cleared
	// together when there is no copy.
	o->buffer_pattern = (char *) dup_mem(o->buffer_pattern, o->buffer_pattern_bytes);
	if (!o->buffer_pattern)
		o->buffer_pattern_bytes = 0;

	// One round for each data direction. The arrays in the record have three elements, matching
	// the up to three values that options like bs take.
	for (int d = 0; d < 3; d++) {
		// The counter holds elements, while dup_mem wants bytes, hence the multiplication. Three
		// split entries are copied as three times the size of one. The entries are copied
		// bytewise.
		o->bssplit[d] = (struct bssplit *) dup_mem(o->bssplit[d],
							   o->bssplit_nr[d] * sizeof(struct bssplit));
		// An empty direction ends up with null and 0, the same state that extra_mem_free leaves
		// behind.
		if (!o->bssplit[d])
			o->bssplit_nr[d] = 0;
		// The zone split of this direction has its own counter, independent of the block size
		// split.
		o->zone_split[d] = (struct zone_split *) dup_mem(
			o->zone_split[d], o->zone_split_nr[d] * sizeof(struct zone_split));
		if (!o->zone_split[d])
			o->zone_split_nr[d] = 0;
		// A plain array of error numbers, whose count again decides how much is copied.
		o->ignore_error[d] = (int *) dup_mem(o->ignore_error[d],
						     o->ignore_error_nr[d] * sizeof(int));
		if (!o->ignore_error[d])
			o->ignore_error_nr[d] = 0;
	}
}

// Frees what callbacks stored and puts the fields back to empty, so that a second call does
// nothing. The record must own the blocks: used on a bytewise copy before extra_mem_dupe, it would
// release the data of the record it came from.
static void extra_mem_free(struct thread_options *o)
{
	// Uses the same list as the copying function, so that what one duplicates the other releases.
	for (unsigned int off : owned_string_offs) {
		// The address of the field is needed, because the pointer is cleared after the block is
		// freed.
		char **cp = str_field(o, off);

		// Fields that were never set hold null, which free ignores.
		free(*cp);
		*cp = nullptr;
	}

	free(o->verify_pattern);
	o->verify_pattern = nullptr;
	// The length must go to 0 with the pointer, because extra_mem_dupe and other readers take the
	// size from it.
	o->verify_pattern_bytes = 0;
	free(o->buffer_pattern);
	o->buffer_pattern = nullptr;
	o->buffer_pattern_bytes = 0;

	// The three arrays of each direction are independent of each other, so any of them may be
	// empty while others are not.
	for (int d = 0; d < 3; d++) {
		free(o->bssplit[d]);
		o->bssplit[d] = nullptr;
		// Clearing the count together with the pointer keeps a later copy of the record from
		// reading a released block.
		o->bssplit_nr[d] = 0;
		free(o->zone_split[d]);
		o->zone_split[d] = nullptr;
		o->zone_split_nr[d] = 0;
		free(o->ignore_error[d]);
		o->ignore_error[d] = nullptr;
		o->ignore_error_nr[d] = 0;
	}
}

// To be called once for a job whose struct was copied bytewise from another. Afterwards strings,
// callback data and the engine record belong to this job alone, and either job can be freed
// without harming the other.
void zub_options_mem_dupe(struct thread_data *td)
{
	// Takes care of the strings that table entries store themselves. The data callbacks keep in
	// other fields is not described well enough by the table, so the next call handles it.
	options_mem_dupe(zub_options, &td->o);
	extra_mem_dupe(&td->o);

	// Without an engine there is no known size for the record, so the pointer is left as it is.
	if (td->eo && td->io_ops) {
		// The engine states the size of its record as a signed number. Zero or less is taken as
		// "no record", which avoids converting a negative value into a huge length.
		size_t size = td->io_ops->option_struct_size > 0 ?
				      (size_t) td->io_ops->option_struct_size : 0;
		// A bytewise copy first. Its strings still belong to the source record and are duplicated
		// in the next step.
		void *eo = size ? dup_mem(td->eo, size) : nullptr;

		// Works on the copy, never on the source, whose strings must stay as they are for the job
		// that owns them.
		if (eo && td->io_ops->options)
			options_mem_dupe(td->io_ops->options, eo);
		/* the copy belongs to this job: engine callbacks find the job through it */
		if (eo && size >= sizeof(void *))
			*(void **) eo = td;
		// Stored even when it is null, so that after a failed allocation the job has no engine
		// record instead of sharing the one of the source job.
		td->eo = eo;
	}
}

// Releases all option data of a job. The struct itself stays, with its callback fields empty and
// its engine pointer cleared, so the function can be called again.
void zub_options_free(struct thread_data *td)
{
	options_free(zub_options, &td->o);
	extra_mem_free(&td->o);

	// The engine's table is needed to find the strings inside the engine record, so this has to
	// run while io_ops is still set and the engine has not been unloaded.
	if (td->eo && td->io_ops && td->io_ops->options) {
		// The strings go first, as they can only be reached through the record that is freed next.
		options_free(td->io_ops->options, td->eo);
		free(td->eo);
		// Other code checks this pointer before using engine options, so it must not be left
		// pointing to released memory.
		td->eo = nullptr;
	}
}

// Empties the list of given options that parsing has filled. It is separate from zub_options_free
// because the list holds its own copies of names and values.
void zub_dump_options_free(struct thread_data *td)
{
	struct flist_head *n, *tmp;

	// A list head that was never initialised is all zero. Walking it would follow a null pointer,
	// so it counts as empty.
	if (!td->opt_list.next)
		return;
	// The variant that remembers the next node in advance is needed, because the current one is
	// freed inside the loop.
	flist_for_each_safe(n, tmp, &td->opt_list) {
		// The list links the member inside the entry, and this gets from that member back to the
		// whole entry.
		struct print_option *p = flist_entry(n, struct print_option, list);

		// Taken out of the list before it is freed. After the last round the head is a proper
		// empty list and can take new entries.
		flist_del_init(&p->list);
		free(p->name);
		// An option given without a value may have null here, which free accepts.
		free(p->value);
		free(p);
	}
}

// Tells the option parser whether "k" means 1024 or 1000. It gets whatever record is being filled,
// which may be a job's, an engine's or a profile's, and answers with the job's setting only when
// it can recognise a job record.
unsigned int zub_get_kb_base(void *data)
{
	const struct thread_options *o = (const struct thread_options *) data;
	uint32_t magic;

	// There is no record when a value is parsed on its own, and the base is 1024 then.
	if (!data)
		return 1024;
	/* engine and profile records start with a pointer, not the magic */
	memcpy(&magic, data, sizeof(magic));
	// Not a job record, so there is no kb_base field to read at that offset, and the default base
	// applies.
	if (magic != ZUB_OPTIONS_MAGIC)
		return 1024;
	// The field is still 0 until the kb_base option or its default has been stored. A base of 0
	// would turn "4k" into 0, hence the fallback.
	return o->kb_base ? o->kb_base : 1024;
}

/* ---- the long-option table of the command line ---- */

static const char *selected_profile(void)
{
	// Installed as a hook and asked at the time of use, so a profile chosen after the hooks were
	// set is still seen.
	return exec_profile;
}

// Appends one option table to the array for getopt_long, starting at slot i, and returns the slot
// of the closing entry. All entries of a table share one val, by which the command line code can
// tell job options from engine options, while the name says which option it is. Names are borrowed
// from the table, so the table must stay in memory as long as the array is used.
static int add_long_options(struct option *l_opts, int i, const struct zub_option *o,
			    int val)
{
	// No kind is left out. Deprecated and unsupported options get an entry as well, so they are
	// recognised on the command line and can be answered by the option parser.
	for (; o->name; o++) {
		// Options that are switched on by their name alone may be given as "--thread" or
		// "--thread=0". getopt_long takes an optional argument only when it is joined with "=", so
		// a separate word after the option is not its value.
		int arg = o->type == ZUB_OPT_STR_SET ? optional_argument : required_argument;

		// Checked before each write, because the number of entries depends on the engine and on
		// profiles and is not known when the array is declared.
		zub_assert(i < ZUB_NR_OPTIONS);
		l_opts[i].name = o->name;
		l_opts[i].has_arg = arg;
		// With a null flag getopt_long returns val. Otherwise it would store val through the
		// pointer and return 0.
		l_opts[i].flag = nullptr;
		l_opts[i].val = val;
		i++;
		// The alias gets an entry of its own with the same settings, so one option may use two
		// slots. For bs these are "--bs" and "--blocksize".
		if (o->alias) {
			// Needs its own check, as the slot used for the name may have been the last free one.
			zub_assert(i < ZUB_NR_OPTIONS);
			l_opts[i].name = o->alias;
			l_opts[i].has_arg = arg;
			l_opts[i].flag = nullptr;
			l_opts[i].val = val;
			i++;
		}
	}
	/* the table ends with an empty entry */
	zub_assert(i < ZUB_NR_OPTIONS);
	// getopt_long stops at an entry that is all zero. Writing it each time also cuts off entries
	// of an earlier, longer table.
	memset(&l_opts[i], 0, sizeof(l_opts[i]));
	// The counter is not advanced past the closing entry, so that a caller who continues from here
	// overwrites it.
	return i;
}

// Prepares the parser and adds all job options to the command line array, which already holds the
// program's own options and must have ZUB_NR_OPTIONS slots. To be called once: a second call would
// find the new end and add the table again.
void zub_options_dup_and_init(struct option *l_opts)
{
	int i = 0;

	// The hooks are set before the table is initialised, so they are in place for any value the
	// parser converts from then on.
	parse_hooks.kb_base = zub_get_kb_base;
	parse_hooks.profile = selected_profile;
	options_init(zub_options);

	// Finds the end of the entries already present. They stay in front and keep their positions.
	while (l_opts[i].name)
		i++;
	add_long_options(l_opts, i, zub_options, ZUB_GETOPT_JOB);
}

// Exchanges the engine part of the command line array for the options of the job's current engine.
// It relies on engine options forming the tail: everything from the first one on is dropped, so
// nothing else may be added behind them.
void zub_options_set_ioengine_opts(struct option *l_opts, struct thread_data *td)
{
	int i = 0;

	// Stops at the first engine entry, or at the end if no engine has been added before. The cast
	// is needed because val is a plain int.
	while (l_opts[i].name && l_opts[i].val != (int) ZUB_GETOPT_IOENGINE)
		i++;
	// Ends the array at this point even if the new engine has no options. Without it the options
	// of the previous engine would remain accepted.
	memset(&l_opts[i], 0, sizeof(l_opts[i]));
	// Starts at the slot just cleared, so the first new entry takes the place of the terminator
	// and a new one is written behind the last.
	if (td->eo && td->io_ops && td->io_ops->options)
		add_long_options(l_opts, i, td->io_ops->options, (int) ZUB_GETOPT_IOENGINE);
}

/* ---- table changes made by profiles ---- */

int add_option(const struct zub_option *o)
{
	// The new entry goes to the end, so existing options keep their index and with it their bit in
	// set_options. The struct is copied, but the strings it points to remain with the caller and
	// must outlive the entry. Returns 1 when the table is full.
	int i = 0;

	while (zub_options[i].name)
		i++;
	// Two slots are needed, one for the entry and one for the terminator after it. In a table of
	// 512 slots, a new entry could still go to slot 510, while slot 511 is kept for the end.
	if (i + 1 >= ZUB_MAX_OPTS) {
		log_err("zub: ZUB_MAX_OPTS is too small\n");
		return 1;
	}
	zub_options[i] = *o;
	// Clearing the name is enough, as every walk over the table stops there without reading the
	// other fields.
	zub_options[i + 1].name = nullptr;
	return 0;
}

// Switches off the options a profile has added. The entries stay in place with an invalid type,
// because removing them would shift the index of those behind them and so the meaning of the bits
// already set.
void invalidate_profile_options(const char *prof_name)
{
	// Goes on after a match, since one profile can own several options.
	for (struct zub_option *o = zub_options; o->name; o++) {
		// Entries without a profile name are ordinary job options and are never touched. A null
		// argument matches nothing.
		if (o->prof_name && prof_name && !strcmp(o->prof_name, prof_name)) {
			o->type = ZUB_OPT_INVALID;
			// Cuts the link to the profile, so the entry no longer matches if this is called again
			// with the same name.
			o->prof_name = nullptr;
		}
	}
}

// Finds a job option for changing it. The look-up returns a pointer to const, but the table itself
// is not const, so the cast is valid. It must not be used for a table that is.
static struct zub_option *find_job_option(const char *name)
{
	return (struct zub_option *) find_option(zub_options, name);
}

// Adds a permitted value to an option at run time. The value and its help text are kept as
// pointers, so they must live as long as the table uses them. Nothing is reported if the option
// does not exist or all its value slots are taken.
void add_opt_posval(const char *optname, const char *ival, const char *help)
{
	struct zub_option *o = find_job_option(optname);

	if (!o)
		return;
	// By reference, as the entry itself is to be filled and not a copy of it.
	for (auto &vp : o->posval) {
		// A slot with a text is in use. The first one without is taken, which may be a gap left by
		// del_opt_posval.
		if (vp.ival)
			continue;
		// Only the text and the help are set. The slot's other members keep what they held, which
		// is the empty state in a slot that was never used or was cleared.
		vp.ival = ival;
		vp.help = help;
		// Stops after one slot, otherwise the value would fill all the free ones.
		return;
	}
}

// Takes a permitted value away again. An option or value that does not exist is ignored, so
// callers need not check first.
void del_opt_posval(const char *optname, const char *ival)
{
	struct zub_option *o = find_job_option(optname);

	if (!o)
		return;
	// All slots are visited, so a value that was added twice disappears completely. Values behind
	// the cleared slot keep their places.
	for (auto &vp : o->posval) {
		// The text is compared, not the pointer, so any string with the same content will do. The
		// slot is reset as a whole, including its number and callback, so add_opt_posval finds it
		// free and clean. The strings are not freed, because the table never owned them.
		if (vp.ival && !strcmp(vp.ival, ival))
			vp = value_pair{};
	}
}
