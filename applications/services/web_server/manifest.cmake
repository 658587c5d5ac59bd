zelkora_service(web_srv_start NAME "WebSrv" APPID "web_server" STACK 8192 POSITION 5)
