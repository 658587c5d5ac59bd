# The power service: charger, battery, power requests and the USB-PD sink.
zelkora_service(power_srv_app NAME "PowerSrv" APPID "power" STACK 2048 POSITION 12)
zelkora_shell_command(power_cli_command NAME "power" STACK 2048 POSITION 2)
