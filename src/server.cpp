#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include "log.h"
#include "server.h"
#include "unbuilt.h"

pthread_key_t sk_out_key;
char client_sockaddr_str[INET6_ADDRSTRLEN];

static char *zub_server_arg;

int zub_server_create_sk_key(void)
{
	if (pthread_key_create(&sk_out_key, nullptr)) {
		log_err("zub: can't create sk_out backend key\n");
		return 1;
	}
	pthread_setspecific(sk_out_key, nullptr);
	return 0;
}

void zub_server_destroy_sk_key(void)
{
	pthread_key_delete(sk_out_key);
}

void zub_server_set_arg(const char *arg)
{
	free(zub_server_arg);
	zub_server_arg = arg ? strdup(arg) : nullptr;
}

/* UNBUILT(client/server): no server loop, so a start always fails, and says so. */
int zub_start_server(const char *)
{
	unbuilt_refuse("server mode");
	return -1;
}

/* UNBUILT(client/server): no client connection exists, so the text is printed locally. */
ssize_t zub_server_text_output(int, const char *, size_t)
{
	return -1;
}

/* UNBUILT(client/server): there is nobody to announce jobs to. */
void zub_server_send_add_job(struct thread_data *) {}

void sk_out_assign(struct sk_out *sk_out)
{
	if (sk_out)
		pthread_setspecific(sk_out_key, sk_out);
}

void sk_out_drop(void)
{
	pthread_setspecific(sk_out_key, nullptr);
}

/* UNBUILT(client/server): no client to tell, and none to ask for a verify state. */
void zub_server_send_start(struct thread_data *) {}

/* UNBUILT(client/server): no client connection exists to take the log. */
int zub_send_iolog(struct thread_data *, struct io_log *, const char *)
{
	return ENOTCONN;
}
void zub_server_got_signal(int) {}

int zub_server_get_verify_state(const char *, int, void **)
{
	return ENOTCONN;
}
