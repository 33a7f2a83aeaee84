/*
 * A job's options to and from their network form. One table lists every
 * field that travels as it is; its kind and widths come from the two
 * records' own declarations, so a field whose type changes on either side
 * is converted by its new width or refused at compile time.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include "cconv.h"
#include "lib/ieee754.h"
#include "log.h"

// Splits a field's declared type into its element type and count, so that cc_field handles a plain
// value and an array alike: uint32_t[3] gives uint32_t and 3, a plain uint32_t gives itself and 1.
// Only one array dimension is stripped, so a two-dimensional field fails cc_field's integer check
// and does not compile.
template <typename T>
struct cc_elem {
	using type = T;
	static constexpr size_t nr = 1;
};
template <typename T, size_t N>
struct cc_elem<T[N]> {
	using type = T;
	static constexpr size_t nr = N;
};

// std::is_signed_v is false for an enum whatever its underlying type, so an enum is judged by that
// underlying type instead.
template <typename T>
constexpr bool cc_signed()
{
	if constexpr (std::is_enum_v<T>)
		return std::is_signed_v<std::underlying_type_t<T>>;
	else
		return std::is_signed_v<T>;
}

// Builds one table row at compile time, picking the kind from the option's type. The text test
// looks at the whole type and not at the element, so an array of char pointers falls through to
// the integer branch and is refused there.
template <typename O, typename W>
constexpr struct cconv_field cc_field(const char *name, size_t opt_off, size_t wire_off)
{
	using OE = typename cc_elem<O>::type;
	using WE = typename cc_elem<W>::type;
	constexpr size_t nr = cc_elem<O>::nr;

	if constexpr (std::is_same_v<O, char *>) {
		static_assert(std::is_same_v<W, uint8_t[ZUB_TOP_STR_MAX]>, "text travels in 256 bytes");
		return { name, (uint32_t)opt_off, (uint32_t)wire_off, CCONV_TEXT, sizeof(char *),
			 ZUB_TOP_STR_MAX, 1 };
	} else if constexpr (std::is_same_v<OE, zub_fp64_t>) {
		static_assert(nr == cc_elem<W>::nr, "as many values on both sides");
		static_assert(std::is_same_v<WE, struct net_fp64>, "a floating value travels packed");
		return { name, (uint32_t)opt_off, (uint32_t)wire_off, CCONV_FP, sizeof(OE),
			 sizeof(WE), (uint8_t)nr };
	} else {
		static_assert(std::is_integral_v<OE> || std::is_enum_v<OE>, "an integer field");
		static_assert(std::is_integral_v<WE>, "an integer on the wire");
		static_assert(nr == cc_elem<W>::nr, "as many values on both sides");
		static_assert(sizeof(OE) <= sizeof(WE), "no option value is cut on the wire");
		// get_uint fills the upper bytes with zeros. A 4-byte -1 put into an 8-byte wire field
		// would therefore travel as 4294967295, which is why only unsigned values may widen.
		static_assert(sizeof(OE) == sizeof(WE) || !cc_signed<OE>(),
			      "a signed value keeps its width, so no sign extension is needed");
		return { name, (uint32_t)opt_off, (uint32_t)wire_off, CCONV_INT, sizeof(OE),
			 sizeof(WE), (uint8_t)nr };
	}
}

// Both records must have a member of this name, since its type and offset are taken from each of
// them; a field missing on either side stops the build.
#define F(f)								\
	cc_field<decltype(thread_options::f), decltype(thread_options_pack::f)>( \
		#f, offsetof(struct thread_options, f), offsetof(struct thread_options_pack, f))

/*
 * In the record's order. Not here: the split lists, the placement IDs and
 * the patterns (below), and ignore_error, error_dump and the pads, which
 * do not travel.
 */
const struct cconv_field cconv_fields[] = {
	F(set_options), F(description), F(name), F(wait_for), F(directory), F(filename),
	F(filename_format), F(opendir), F(ioengine), F(mmapfile), F(td_ddir), F(rw_seq),
	F(kb_base), F(unit_base), F(ddir_seq_nr), F(ddir_seq_add), F(iodepth), F(iodepth_low),
	F(iodepth_batch), F(iodepth_batch_complete_min), F(iodepth_batch_complete_max),
	F(serialize_overlap), F(size), F(io_size), F(size_percent), F(size_nz),
	F(io_size_percent), F(io_size_nz), F(fill_device), F(file_append), F(unique_filename),
	F(file_size_low), F(file_size_high), F(start_offset), F(start_offset_align),
	F(start_offset_nz), F(bs), F(ba), F(min_bs), F(max_bs), F(bssplit_nr), F(nr_files),
	F(open_files), F(filetype), F(file_lock_mode), F(odirect), F(oatomic),
	F(invalidate_cache), F(create_serialize), F(create_fsync), F(create_on_open),
	F(create_only), F(end_fsync), F(pre_read), F(sync_io), F(write_hint), F(verify),
	F(do_verify), F(verify_interval), F(verify_offset), F(verify_pattern_bytes),
	F(verify_pattern_interval), F(verify_fatal), F(verify_dump), F(verify_async),
	F(verify_backlog), F(verify_batch), F(experimental_verify), F(verify_state),
	F(verify_state_save), F(verify_write_sequence), F(verify_header_seed), F(use_thread),
	F(unlink), F(unlink_each_loop), F(do_disk_util), F(override_sync), F(rand_repeatable),
	F(rand_seed), F(log_avg_msec), F(log_hist_msec), F(log_hist_coarseness), F(log_max),
	F(log_offset), F(log_gz), F(log_gz_store), F(log_alternate_epoch),
	F(log_alternate_epoch_clock_id), F(norandommap), F(softrandommap), F(pcrandom),
	F(pcr_num_regions), F(pcr_cache_size), F(pcr_over_provisioning), F(bs_unaligned),
	F(fsync_on_close), F(bs_is_seq_rand), F(random_distribution), F(exitall_error),
	F(sync_file_range), F(end_syncfs), F(zone_split_nr), F(zipf_theta), F(pareto_h),
	F(gauss_dev), F(random_center), F(random_generator), F(perc_rand), F(hugepage_size),
	F(rw_min_bs), F(fsync_blocks), F(fdatasync_blocks), F(barrier_blocks), F(start_delay),
	F(start_delay_high), F(timeout), F(ramp_time), F(ramp_size), F(ss_dur), F(ss_ramp_time),
	F(ss_state), F(ss_limit), F(ss_check_interval), F(overwrite), F(bw_avg_time),
	F(iops_avg_time), F(loops), F(zone_range), F(zone_size), F(zone_capacity), F(zone_skip),
	F(lockmem), F(zone_skip_nz), F(mem_type), F(mem_align), F(exit_what), F(stonewall),
	F(new_group), F(numjobs), F(gpu_dev_id), F(start_offset_percent),
	F(cpus_allowed_policy), F(iolog), F(rwmixcycle), F(rwmix), F(comm), F(nice), F(ioprio),
	F(ioprio_class), F(ioprio_hint), F(file_service_type), F(group_reporting), F(stats),
	F(fadvise_hint), F(fallocate_mode), F(zero_buffers), F(refill_buffers),
	F(scramble_buffers), F(buffer_pattern_bytes), F(compress_percentage), F(compress_chunk),
	F(dedupe_percentage), F(dedupe_mode), F(dedupe_working_set_percentage),
	F(dedupe_global), F(time_based), F(disable_lat), F(disable_clat), F(disable_slat),
	F(disable_bw), F(unified_rw_rep), F(gtod_reduce), F(gtod_cpu), F(job_start_clock_id),
	F(clocksource), F(no_stall), F(trim_percentage), F(trim_batch), F(trim_zero),
	F(trim_backlog), F(clat_percentiles), F(lat_percentiles), F(slat_percentiles),
	F(percentile_precision), F(percentile_list), F(read_iolog_file), F(write_iolog_file),
	F(merge_blktrace_file), F(merge_blktrace_scalars), F(merge_blktrace_iters),
	F(write_bw_log), F(write_lat_log), F(write_iops_log), F(write_hist_log), F(bw_log_file),
	F(lat_log_file), F(iops_log_file), F(hist_log_file), F(replay_redirect),
	F(exec_prerun), F(exec_postrun), F(thinkcycles), F(thinktime), F(thinktime_spin),
	F(thinktime_blocks), F(thinktime_blocks_type), F(thinktime_iotime), F(rate),
	F(ratemin), F(ratecycle), F(io_submit_mode), F(rate_iops), F(rate_iops_min),
	F(rate_process), F(rate_ign_think), F(ioscheduler), F(continue_on_error), F(profile),
	F(cgroup), F(cgroup_weight), F(cgroup_nodelete), F(uid), F(gid),
	F(offset_increment_percent), F(offset_increment_nz), F(offset_increment), F(number_ios),
	F(latency_target), F(latency_window), F(max_latency), F(latency_run),
	F(latency_percentile), F(flow_id), F(flow), F(flow_sleep), F(sig_figs),
	F(block_error_hist), F(replay_align), F(replay_scale), F(replay_time_scale),
	F(replay_skip), F(per_job_logs), F(allow_create), F(allow_mounted_write), F(zone_mode),
	F(max_open_zones), F(ignore_zone_limits), F(recover_zbd_write_error),
	F(write_zone_remainder), F(log_entries), F(log_prio), F(log_issue_time), F(fdp),
	F(dp_type), F(dp_id_select), F(dp_nr_ids), F(dp_scheme_file), F(num_range),
};
const size_t cconv_nr_fields = ZUB_ARRAY_SIZE(cconv_fields);

#undef F

// Zero-extends a value of size bytes, at most 8. The bytes land at the low addresses of v, so this
// yields the number on a little-endian machine: the two bytes 34 12 give 0x1234. memcpy also
// avoids any alignment demand on p.
static uint64_t get_uint(const void *p, unsigned int size)
{
	uint64_t v = 0;

	memcpy(&v, p, size);
	return v;
}

// Writes one table field into the wire record. A null string writes nothing at all, so the record
// has to be zeroed beforehand for the receiver to see an empty field.
static void field_to_net(uint8_t *wire, const uint8_t *opt, const struct cconv_field *f)
{
	for (unsigned int i = 0; i < f->nr; i++) {
		// The two sides step by their own widths: for a 4-byte option sent as 8 bytes, element 2
		// is read at opt_off + 8 and written at wire_off + 16.
		const uint8_t *src = opt + f->opt_off + i * f->opt_size;
		uint8_t *dst = wire + f->wire_off + i * f->wire_size;

		switch (f->kind) {
		case CCONV_TEXT: {
			const char *s;

			memcpy(&s, src, sizeof(s));
			if (s) {
				// Text longer than 255 bytes is cut, which leaves the last byte of the field for
				// the terminator.
				size_t n = strnlen(s, ZUB_TOP_STR_MAX - 1);

				memcpy(dst, s, n);
				dst[n] = '\0';
			}
			break;
		}
		case CCONV_FP: {
			zub_fp64_t v;
			uint64_t bits;

			memcpy(&v, src, sizeof(v));
			// 64 bits with an 11-bit exponent is the layout of an IEEE double; field_to_cpu must
			// unpack with the same two numbers.
			bits = pack754(v.f, 64, 11);
			memcpy(dst, &bits, sizeof(bits));
			break;
		}
		default: {
			uint64_t v = get_uint(src, f->opt_size);

			// v already holds zeros above the option's width, so copying the full wire width also
			// clears the upper bytes of a wider wire field.
			memcpy(dst, &v, f->wire_size);
			break;
		}
		}
	}
}

// The reverse of field_to_net. A text option is replaced through free(), so the options passed in
// must hold null or heap pointers there, never literals or uninitialised memory.
static void field_to_cpu(uint8_t *opt, const uint8_t *wire, const struct cconv_field *f)
{
	for (unsigned int i = 0; i < f->nr; i++) {
		uint8_t *dst = opt + f->opt_off + i * f->opt_size;
		const uint8_t *src = wire + f->wire_off + i * f->wire_size;

		switch (f->kind) {
		case CCONV_TEXT: {
			/* a peer's field need not be terminated: it is read within its 256 bytes */
			size_t n = strnlen((const char *)src, ZUB_TOP_STR_MAX - 1);
			char *old, *s;

			// Null and empty strings look the same in a zeroed record. Either one leaves the
			// option's current value in place rather than clearing it.
			if (!n)
				break;
			s = strndup((const char *)src, n);
			if (!s)
				break;
			// The old string is released only once its copy exists, so a failed strndup leaves the
			// option pointing at valid memory.
			memcpy(&old, dst, sizeof(old));
			free(old);
			memcpy(dst, &s, sizeof(s));
			break;
		}
		case CCONV_FP: {
			zub_fp64_t v = {};

			v.f = (double)unpack754(get_uint(src, 8), 64, 11);
			memcpy(dst, &v, sizeof(v));
			break;
		}
		default: {
			uint64_t v = get_uint(src, f->wire_size);

			// Only the low opt_size bytes are kept: 0x100000005 from an 8-byte wire field becomes
			// 5 in a 4-byte option.
			memcpy(dst, &v, f->opt_size);
			break;
		}
		}
	}
}

// Bytes the record of these options takes, with both patterns appended to the fixed part. A buffer
// for convert_thread_options_to_net needs at least this many, as that function is given no size to
// check against.
size_t thread_options_pack_size(const struct thread_options *o)
{
	return ZUB_TOP_SIZE + (size_t)o->verify_pattern_bytes + o->buffer_pattern_bytes;
}

// Fills top from o. The caller provides a zeroed buffer of thread_options_pack_size(o) bytes: null
// strings, unused split entries and absent patterns are skipped, so whatever the buffer held there
// would be sent.
void convert_thread_options_to_net(struct thread_options_pack *top, const struct thread_options *o)
{
	uint8_t *wire = (uint8_t *)top;

	for (size_t i = 0; i < cconv_nr_fields; i++)
		field_to_net(wire, (const uint8_t *)o, &cconv_fields[i]);

	for (int d = 0; d < 3; d++) {
		// The table loop has already stored the full count in the record. Limiting nr here only
		// bounds the copy; the receiver applies the same limit to the count it reads.
		uint32_t nr = o->bssplit_nr[d];

		if (nr > BSSPLIT_MAX) {
			log_err("zub: BSSPLIT_MAX is too small\n");
			nr = BSSPLIT_MAX;
		}
		// A null list with a non-zero count copies nothing, and the receiver then builds that many
		// entries from the zeroed record.
		for (uint32_t i = 0; o->bssplit[d] && i < nr; i++) {
			top->bssplit[d][i].bs = o->bssplit[d][i].bs;
			top->bssplit[d][i].perc = o->bssplit[d][i].perc;
		}

		nr = o->zone_split_nr[d];
		if (nr > ZONESPLIT_MAX) {
			log_err("zub: ZONESPLIT_MAX is too small\n");
			nr = ZONESPLIT_MAX;
		}
		for (uint32_t i = 0; o->zone_split[d] && i < nr; i++) {
			top->zone_split[d][i].access_perc = o->zone_split[d][i].access_perc;
			top->zone_split[d][i].size_perc = o->zone_split[d][i].size_perc;
		}
	}

	for (uint32_t i = 0; i < o->dp_nr_ids && i < ZUB_DP_MAX_IDS; i++)
		top->dp_ids[i] = o->dp_ids[i];

	// The patterns lie back to back without a separator. With lengths 61 and 15 the verify pattern
	// takes bytes 0 to 60 and the buffer pattern 61 to 75. The second offset depends on the length
	// alone, even when the verify pattern itself is null.
	if (o->verify_pattern_bytes && o->verify_pattern)
		memcpy(top->patterns, o->verify_pattern, o->verify_pattern_bytes);
	if (o->buffer_pattern_bytes && o->buffer_pattern)
		memcpy(top->patterns + o->verify_pattern_bytes, o->buffer_pattern,
		       o->buffer_pattern_bytes);
}

/* A new pattern buffer of len bytes from src, replacing *dst; false without memory. */
static bool set_pattern(char **dst, const uint8_t *src, uint32_t len)
{
	char *p = nullptr;

	// A length of zero skips the allocation, so the old pattern is freed and *dst becomes null.
	// Otherwise the new buffer is obtained first, and a failure leaves the old one untouched.
	if (len) {
		p = (char *)malloc(len);
		if (!p)
			return false;
		memcpy(p, src, len);
	}
	free(*dst);
	*dst = p;
	return true;
}

// Replaces the contents of o with those of a received record. o must be zeroed or own its strings,
// lists and patterns on the heap, since the old ones are freed. -EINVAL is returned before o is
// touched; on -ENOMEM most of o has already been overwritten, yet its pointers remain fit for
// cconv_free_options.
int convert_thread_options_to_cpu(struct thread_options *o, const struct thread_options_pack *top,
				  size_t top_sz)
{
	/* every field is read only once the record is known to be whole */
	if (top_sz < ZUB_TOP_SIZE)
		return -EINVAL;
	// Each length is capped before the two are added, and the subtraction cannot wrap because
	// top_sz was checked above. Lengths of 61 and 15 need at least 76 bytes past the fixed part;
	// extra bytes at the end are accepted.
	if (top->verify_pattern_bytes > ZUB_TOP_MAX_PATTERN ||
	    top->buffer_pattern_bytes > ZUB_TOP_MAX_PATTERN ||
	    top_sz - ZUB_TOP_SIZE < (size_t)top->verify_pattern_bytes + top->buffer_pattern_bytes)
		return -EINVAL;

	for (size_t i = 0; i < cconv_nr_fields; i++)
		field_to_cpu((uint8_t *)o, (const uint8_t *)top, &cconv_fields[i]);

	/* counts from a peer index arrays of fixed size: bound them before anything uses them */
	for (int d = 0; d < 3; d++) {
		// The table loop copied this count straight from the record. The bound covers both the
		// allocation and the reads from the fixed array in top.
		if (o->bssplit_nr[d] > BSSPLIT_MAX)
			o->bssplit_nr[d] = BSSPLIT_MAX;
		free(o->bssplit[d]);
		o->bssplit[d] = nullptr;
		if (o->bssplit_nr[d]) {
			o->bssplit[d] = (struct bssplit *)calloc(o->bssplit_nr[d], sizeof(struct bssplit));
			// Without a list the count must be 0, or the loop below and later users would index a
			// null pointer.
			if (!o->bssplit[d])
				o->bssplit_nr[d] = 0;
		}
		for (uint32_t i = 0; i < o->bssplit_nr[d]; i++) {
			o->bssplit[d][i].bs = top->bssplit[d][i].bs;
			o->bssplit[d][i].perc = top->bssplit[d][i].perc;
		}

		if (o->zone_split_nr[d] > ZONESPLIT_MAX)
			o->zone_split_nr[d] = ZONESPLIT_MAX;
		// Same pattern as for bssplit: drop the old list, allocate by the bounded count, and keep
		// the count at 0 when there is no list.
		free(o->zone_split[d]);
		o->zone_split[d] = nullptr;
		if (o->zone_split_nr[d]) {
			o->zone_split[d] = (struct zone_split *)calloc(o->zone_split_nr[d],
								       sizeof(struct zone_split));
			if (!o->zone_split[d])
				o->zone_split_nr[d] = 0;
		}
		for (uint32_t i = 0; i < o->zone_split_nr[d]; i++) {
			o->zone_split[d][i].access_perc = top->zone_split[d][i].access_perc;
			o->zone_split[d][i].size_perc = top->zone_split[d][i].size_perc;
		}
	}

	// dp_ids is filled in place up to its limit, so the count is bounded before the loop and stays
	// bounded for later readers of o.
	if (o->dp_nr_ids > ZUB_DP_MAX_IDS)
		o->dp_nr_ids = ZUB_DP_MAX_IDS;
	for (uint32_t i = 0; i < o->dp_nr_ids; i++)
		o->dp_ids[i] = top->dp_ids[i];

	// The offset of the second pattern is the length of the first, as
	// convert_thread_options_to_net laid them out. Both lengths are the ones checked against
	// top_sz above.
	if (!set_pattern(&o->verify_pattern, top->patterns, top->verify_pattern_bytes) ||
	    !set_pattern(&o->buffer_pattern, top->patterns + top->verify_pattern_bytes,
			 top->buffer_pattern_bytes))
		return -ENOMEM;
	return 0;
}

// Frees what the conversion allocated inside o, but not o itself. The pointers are not reset, so o
// must be cleared before it is converted into or freed again. It must not be used on options that
// borrow their strings or patterns.
void cconv_free_options(struct thread_options *o)
{
	for (size_t i = 0; i < cconv_nr_fields; i++) {
		const struct cconv_field *f = &cconv_fields[i];
		char *s;

		// Among the table's fields only text owns memory; the lists and patterns are not in the
		// table and are freed below.
		if (f->kind != CCONV_TEXT)
			continue;
		memcpy(&s, (uint8_t *)o + f->opt_off, sizeof(s));
		free(s);
	}
	for (int d = 0; d < 3; d++) {
		free(o->bssplit[d]);
		free(o->zone_split[d]);
	}
	free(o->verify_pattern);
	free(o->buffer_pattern);
}

// Round trip: options to wire, back to options, and to wire again. The two wire records are
// compared because the options themselves differ in their pointers. Returns 0 when they match, 1
// on a difference or without memory, and the negative error when the conversion back fails.
int zub_test_cconv(const struct thread_options *o)
{
	const uint32_t vlen = 61, blen = 15;
	const size_t size = ZUB_TOP_SIZE + vlen + blen;
	struct thread_options scratch, back;
	char vpat[vlen], bpat[blen];
	struct thread_options_pack *top1, *top2;
	int ret;

	// A shallow copy: scratch shares the strings and lists of o and points at patterns on the
	// stack, so it must never go to cconv_free_options.
	memcpy(&scratch, o, sizeof(scratch));
	// The fill bytes differ, so a boundary between the patterns that the two directions place
	// differently shows up in the comparison.
	memset(vpat, 'V', vlen);
	memset(bpat, 'B', blen);
	scratch.verify_pattern = vpat;
	scratch.verify_pattern_bytes = vlen;
	scratch.buffer_pattern = bpat;
	scratch.buffer_pattern_bytes = blen;

	// Zeroed memory matters twice: the conversion skips absent values, and memcmp covers every
	// byte, including those no field writes.
	top1 = (struct thread_options_pack *)calloc(1, size);
	top2 = (struct thread_options_pack *)calloc(1, size);
	if (!top1 || !top2) {
		free(top1);
		free(top2);
		return 1;
	}
	convert_thread_options_to_net(top1, &scratch);

	// The conversion frees the pointers it replaces, so back must start out with null ones.
	memset(&back, 0, sizeof(back));
	ret = convert_thread_options_to_cpu(&back, top1, size);
	if (!ret) {
		convert_thread_options_to_net(top2, &back);
		ret = memcmp(top1, top2, size) != 0;
	}

	// This also runs after a failed conversion; back then holds only null or owned pointers.
	cconv_free_options(&back);
	free(top1);
	free(top2);
	return ret;
}
