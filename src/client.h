#ifndef ZUB_CLIENT_H
#define ZUB_CLIENT_H

/* Client mode: driving remote servers named with --client. */
#include <cstdint>

/*
 * The reaction table of a client. Its reaction slots come with the client
 * loop; the settings below are what the command line needs now.
 */
struct client_ops {
	uint32_t eta_msec;
	int stay_connected;
	uint32_t client_type;
};

extern struct client_ops zub_client_ops;
extern int nr_clients;

/* 0, or -1 on a bad address; *cookie becomes the new current server. */
int zub_client_add(struct client_ops *ops, const char *hostname, void **cookie);
void zub_client_add_cmd_option(void *cookie, const char *opt);
/* 0, or 1 when the file cannot be attached. */
int zub_client_add_ini_file(void *cookie, const char *file, bool remote);
/* Each returns non-zero when no server is left. */
int zub_clients_connect(void);
int zub_clients_send_ini(const char *filename);
int zub_start_all_clients(void);
/* The command loop; the exit value of client mode. */
int zub_handle_clients(struct client_ops *ops);

/* Sends a trigger (with its remote command, may be null) to every server. */
void zub_clients_send_trigger(const char *cmd);

#endif
