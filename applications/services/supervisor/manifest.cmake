# The system warnings on both displays.
zelkora_service(supervisor_start NAME "Supervisor" APPID "supervisor" STACK 4096 POSITION 6)
