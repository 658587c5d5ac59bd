# The Lottie service: vector animations rendered on their own thread.
zelkora_service(lottie_srv NAME "LottieSrv" APPID "lottie" STACK 32768 POSITION 19)
