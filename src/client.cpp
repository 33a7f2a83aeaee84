#include "client.h"
#include "init.h"

/*
 * UNBUILT(client/server): no server can be added, so client mode is never
 * entered and every entry point reports that no server is left.
 */
struct client_ops zub_client_ops = {
	.eta_msec	= 900,
	.stay_connected	= 0,
	.client_type	= ZUB_CLIENT_TYPE_CLI,
};

int nr_clients;

int zub_client_add(struct client_ops *, const char *, void **) { return -1; }
void zub_client_add_cmd_option(void *, const char *) {}
int zub_client_add_ini_file(void *, const char *, bool) { return 1; }
int zub_clients_connect(void) { return 1; }
int zub_clients_send_ini(const char *) { return 1; }
int zub_start_all_clients(void) { return 1; }
int zub_handle_clients(struct client_ops *) { return 1; }
void zub_clients_send_trigger(const char *) {}
