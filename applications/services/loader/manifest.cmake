zelkora_service(loader_srv NAME "LoaderSrv" APPID "loader" STACK 2048 POSITION 14)
zelkora_shell_command(loader_cli_command NAME "loader" STACK 2048 POSITION 10)
